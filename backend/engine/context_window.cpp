/*
 * Builds the prompt a speaker receives, aiming to stay within a token budget. Evidence and history
 * are clipped first and placed in front; the dialogue gets what they leave. The dialogue is tried
 * in full, and only if that is too long is it rebuilt from a clipped question, an excerpt of older
 * turns, recent turns and the latest user interjection. All sizes come from the estimator passed
 * in, and the outcome can be reduced to a snapshot for storage.
 */
#include "engine/context_window.hpp"

#include "engine/truncation.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace veltrin::engine {

namespace {

constexpr std::string_view QUESTION_HEADING = "讨论题：";
constexpr std::string_view FULL_DIALOGUE_HEADING = "当前公开对话：\n";
constexpr std::string_view NO_TURNS_YET = "（尚无发言）";
constexpr std::string_view EXCERPT_HEADING = "较早发言摘录（确定性裁剪）：\n";
constexpr std::string_view NO_EXCERPT = "较早发言已按预算裁剪。";
constexpr std::string_view RECENT_HEADING = "最近公开发言：\n";
constexpr std::string_view NO_RECENT_TURNS = "（无）";
constexpr std::string_view RECENT_FOLDED = "（已按上下文预算折叠）";
constexpr std::string_view LATEST_USER_HEADING = "必须优先回应的最新用户插话：\n";
constexpr std::string_view DEFAULT_ROLE_LABEL = "参与者";
constexpr std::string_view HISTORY_HEADING = "同一资料空间的历史结论（仅作上下文，不替代当前证据）：\n";
constexpr std::string_view EVIDENCE_HEADING =
    "本次资料证据（引用时只能使用现有 [S编号]，资料本身尚未经过 Veltrin 独立核验）：\n";
constexpr std::string_view BLANK_LINE = "\n\n";

constexpr std::size_t RECENT_TURN_COUNT = 6;
// In a discussion of six turns or fewer, this many turns at the end stay out of the excerpt.
constexpr std::size_t MIN_KEPT_TURN_COUNT = 2;
constexpr std::int64_t ANCHOR_CONTENT_TOKENS = 28;
constexpr std::int64_t RECENT_CONTENT_TOKENS = 72;
// Below this much remaining room no further recent turn is added. At exactly 16, the overhead of 4
// leaves 12 tokens for the content.
constexpr std::int64_t MIN_RECENT_ROOM = 16;
constexpr std::int64_t RECENT_LINE_OVERHEAD = 4;
// Tokens an extra gives up beyond its overflow, for the headings around it.
constexpr std::int64_t EXTRA_CUT_SLACK = 8;

// Multiplies before dividing and rounds down: 25 percent of 150 is 37. Callers pair it with a
// floor so that small budgets still leave usable text.
std::int64_t share(std::int64_t budget, std::int64_t percent) { return budget * percent / 100; }

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

std::string speaker_prefix(const DiscussionTurn& turn) {
  std::string prefix = turn.speaker_name;
  prefix += "（";
  // An empty role label is replaced by the generic one, so the brackets are never empty.
  prefix += turn.role_label.empty() ? DEFAULT_ROLE_LABEL : std::string_view(turn.role_label);
  prefix += "）：";
  return prefix;
}

std::string section(std::string_view heading, std::string_view body) {
  std::string text(heading);
  text += body;
  return text;
}

std::optional<std::size_t> latest_user_turn(std::span<const DiscussionTurn> turns) {
  // Testing before decrementing lets the unsigned index reach 0 without wrapping, and an empty
  // list skips the loop.
  for (std::size_t i = turns.size(); i-- > 0;) {
    if (turns[i].speaker_type == SpeakerType::user) return i;
  }
  return std::nullopt;
}

// First, middle and last of the older turns, each once.
std::vector<std::size_t> anchor_turns(std::size_t older_count) {
  std::vector<std::size_t> anchors;
  if (older_count == 0) return anchors;
  // With 4 older turns this gives 0, 2 and 3. With 2, the middle and the last are both 1, and with
  // 1 all three are 0, hence the check for repeats.
  for (const std::size_t position : {std::size_t{0}, older_count / 2, older_count - 1}) {
    if (std::find(anchors.begin(), anchors.end(), position) == anchors.end()) anchors.push_back(position);
  }
  return anchors;
}

// The turns that remain for the excerpt: all but the recent six, or, in a
// short discussion, all but the last two.
std::size_t older_turn_count(std::size_t total) {
  if (total > RECENT_TURN_COUNT) return total - RECENT_TURN_COUNT;
  return total > MIN_KEPT_TURN_COUNT ? total - MIN_KEPT_TURN_COUNT : 0;
}

ContextWindow full_dialogue(std::string prompt, std::int64_t tokens, std::span<const DiscussionTurn> turns,
                            std::int64_t budget) {
  ContextWindow window;
  window.prompt = std::move(prompt);
  window.token_budget = budget;
  window.estimated_tokens = tokens;
  window.included_turns = static_cast<std::int64_t>(turns.size());
  window.total_turns = static_cast<std::int64_t>(turns.size());
  return window;
}

ContextWindow compacted_dialogue(std::string_view question, std::span<const DiscussionTurn> turns,
                                 std::int64_t budget, const TokenEstimator& estimator) {
  const auto count = [&](std::string_view text) { return estimator.count(text); };
  const std::size_t total = turns.size();
  const std::optional<std::size_t> latest_user = latest_user_turn(turns);
  std::vector<std::size_t> included;

  std::vector<std::string> anchor_lines;
  for (const std::size_t anchor : anchor_turns(older_turn_count(total))) {
    anchor_lines.push_back("- " + turn_line(turns[anchor], ANCHOR_CONTENT_TOKENS, estimator));
    included.push_back(anchor);
  }
  std::string excerpt = anchor_lines.empty() ? std::string(NO_EXCERPT) : join(anchor_lines, "\n");
  // At a budget of 150 the share is 37, so the floor of 48 applies; at 1000 the limit is 250.
  excerpt = truncate_head(excerpt, std::max<std::int64_t>(48, share(budget, 25)), estimator);

  // Newest first, each line sized by what the lines before it left over.
  const std::int64_t recent_budget = std::max<std::int64_t>(32, share(budget, 22));
  const std::size_t recent_start = total > RECENT_TURN_COUNT ? total - RECENT_TURN_COUNT : 0;
  std::vector<std::string> recent_lines;
  for (std::size_t i = total; i-- > recent_start;) {
    // The latest user turn gets its own section and must not appear twice. With no user turn the
    // optional is empty and equals no index.
    if (i == latest_user) continue;
    // Measured afresh from the finished lines, because the limit given to turn_line covers only
    // the content and not the speaker prefix.
    const std::int64_t remaining = recent_budget - count(join(recent_lines, "\n"));
    // Stops rather than trying older turns, so the recent lines have no gaps apart from the user
    // turn shown separately.
    if (remaining < MIN_RECENT_ROOM) break;
    recent_lines.push_back(
        turn_line(turns[i], std::min(RECENT_CONTENT_TOKENS, remaining - RECENT_LINE_OVERHEAD), estimator));
    included.push_back(i);
  }
  // The lines were gathered newest first; the prompt shows them in speaking order.
  std::reverse(recent_lines.begin(), recent_lines.end());
  // Counted even when it is older than the recent window, since its section does not depend on
  // that window.
  if (latest_user) included.push_back(*latest_user);

  // Used twice, with a smaller limit if the prompt stays too long. Call it only when latest_user
  // holds a value.
  const auto latest_user_section = [&](std::int64_t content_limit) {
    const DiscussionTurn& turn = turns[*latest_user];
    return section(LATEST_USER_HEADING,
                   speaker_prefix(turn) + truncate_head_and_tail(turn.content, content_limit, estimator));
  };

  std::string question_section =
      section(QUESTION_HEADING, truncate_head(question, std::max<std::int64_t>(32, share(budget, 18)), estimator));
  std::string recent_section =
      section(RECENT_HEADING, recent_lines.empty() ? std::string(NO_RECENT_TURNS) : join(recent_lines, BLANK_LINE));
  std::string latest_section =
      latest_user ? latest_user_section(std::max<std::int64_t>(40, share(budget, 22))) : std::string();
  bool keep_middle_sections = true;

  // Captures by reference, so each step below changes a section or the flag and calls it again to
  // get the new prompt.
  const auto compose = [&] {
    std::vector<std::string> sections{question_section};
    if (keep_middle_sections) {
      sections.push_back(section(EXCERPT_HEADING, excerpt));
      sections.push_back(recent_section);
    }
    if (latest_user) sections.push_back(latest_section);
    return join(sections, BLANK_LINE);
  };

  // Each step gives up more than the last until the prompt fits: a shorter
  // excerpt, no recent turns, no excerpt at all, then a shorter question and
  // interjection, and at last a cut through the whole prompt.
  std::string prompt = compose();
  std::int64_t tokens = count(prompt);
  if (tokens > budget) {
    const std::int64_t overflow = tokens - budget;
    // Takes the overflow and two more tokens off the excerpt. With 100 tokens and an overflow of
    // 30, the new limit is 68; with an overflow of 95 the floor of 12 applies.
    excerpt = truncate_head(excerpt, std::max<std::int64_t>(12, count(excerpt) - overflow - 2), estimator);
    prompt = compose();
    tokens = count(prompt);
  }
  if (tokens > budget) {
    // Keeps the heading with a short note, so the reader of the prompt can tell that turns were
    // left out.
    recent_section = section(RECENT_HEADING, RECENT_FOLDED);
    prompt = compose();
    tokens = count(prompt);
  }
  if (tokens > budget) {
    // Drops the recent section along with the excerpt; only the question and the user interjection
    // remain.
    keep_middle_sections = false;
    prompt = compose();
    tokens = count(prompt);
  }
  if (tokens > budget) {
    const std::int64_t latest_budget = latest_user ? std::max<std::int64_t>(28, share(budget, 45)) : 0;
    // At a budget of 200 the interjection may take 90 tokens and the question 82. The 28 held back
    // are for the headings and speaker prefix, which neither limit covers.
    const std::int64_t question_budget = std::max<std::int64_t>(28, budget - latest_budget - 28);
    question_section = section(QUESTION_HEADING, truncate_head_and_tail(question, question_budget, estimator));
    if (latest_user) latest_section = latest_user_section(latest_budget);
    prompt = compose();
    tokens = count(prompt);
  }
  if (tokens > budget) {
    // Works on the joined text without regard to sections, so it comes last, when shortening
    // single sections was not enough.
    prompt = truncate_head_and_tail(prompt, budget, estimator);
    tokens = count(prompt);
  }

  // Anchors, recent turns and the latest user turn can name the same index; unique() removes only
  // neighbours, so sorting has to come first.
  std::sort(included.begin(), included.end());
  included.erase(std::unique(included.begin(), included.end()), included.end());

  ContextWindow window;
  // The prompt and the excerpt are moved out here, so compose() must not be called after this
  // point.
  window.prompt = std::move(prompt);
  window.summary = std::move(excerpt);
  window.token_budget = budget;
  window.estimated_tokens = tokens;
  window.included_turns = static_cast<std::int64_t>(included.size());
  window.total_turns = static_cast<std::int64_t>(total);
  window.compacted = true;
  return window;
}

// A heading appears only when there is text below it, and two empty inputs give an empty prefix
// that costs nothing. The closing blank line lets the dialogue be appended directly.
std::string extras_prefix(std::string_view history, std::string_view evidence) {
  std::vector<std::string> sections;
  if (!history.empty()) sections.push_back(section(HISTORY_HEADING, history));
  if (!evidence.empty()) sections.push_back(section(EVIDENCE_HEADING, evidence));
  if (sections.empty()) return {};
  std::string prefix = join(sections, BLANK_LINE);
  prefix += BLANK_LINE;
  return prefix;
}

}  // namespace

std::int64_t context_budget(Mode mode) {
  for (const ModeContextBudget& entry : MODE_CONTEXT_BUDGETS) {
    if (entry.mode == mode) return entry.tokens;
  }
  // Modes without an entry use the standard budget. The table must therefore contain
  // Mode::standard, or this call would recurse without end.
  return context_budget(Mode::standard);
}

std::int64_t context_budget(std::string_view mode) {
  const std::optional<Mode> parsed = parse_enum<Mode>(mode);
  // Text that names no known mode is treated as standard instead of being rejected.
  return context_budget(parsed.value_or(Mode::standard));
}

std::string turn_line(const DiscussionTurn& turn, std::optional<std::int64_t> content_limit,
                      const TokenEstimator& estimator) {
  std::string line = speaker_prefix(turn);
  // The limit applies to the content alone; the speaker prefix comes on top. Without a limit the
  // content is kept whole.
  line += content_limit ? truncate_head(turn.content, *content_limit, estimator) : turn.content;
  return line;
}

ContextWindow build_dialogue_context(std::string_view question, std::span<const DiscussionTurn> turns,
                                     std::int64_t budget, const TokenEstimator& estimator) {
  // Smaller budgets are refused before any work is done, because the floors used in compaction
  // assume some minimum room.
  if (budget < MIN_DIALOGUE_BUDGET) throw std::invalid_argument("token_budget must be at least 120");

  std::vector<std::string> lines;
  lines.reserve(turns.size());
  for (const DiscussionTurn& turn : turns) lines.push_back(turn_line(turn, std::nullopt, estimator));
  std::string prompt = section(QUESTION_HEADING, question);
  prompt += BLANK_LINE;
  prompt += FULL_DIALOGUE_HEADING;
  prompt += lines.empty() ? std::string(NO_TURNS_YET) : join(lines, BLANK_LINE);

  ContextWindow window;
  // The complete dialogue is measured first, so nothing is clipped when it fits, even exactly.
  if (const std::int64_t tokens = estimator.count(prompt); tokens <= budget) {
    window = full_dialogue(std::move(prompt), tokens, turns, budget);
  } else {
    window = compacted_dialogue(question, turns, budget, estimator);
  }
  // Filled in here for both outcomes, so neither helper has to record which estimator was used.
  window.token_estimator = std::string(estimator.name());
  window.token_estimator_exact = estimator.exact();
  return window;
}

ContextWindow build_context_window(std::string_view question, std::span<const DiscussionTurn> turns,
                                   std::int64_t budget, std::string_view evidence_text,
                                   std::string_view project_context, const TokenEstimator& estimator) {
  // With no extras the dialogue gets the whole budget and no prefix is built.
  if (evidence_text.empty() && project_context.empty()) {
    return build_dialogue_context(question, turns, budget, estimator);
  }
  const auto count = [&](std::string_view text) { return estimator.count(text); };

  // What remains after reserving the dialogue's minimum; it is clamped so that a small budget does
  // not give a negative limit.
  const std::int64_t extras_budget = std::max<std::int64_t>(0, budget - MIN_DIALOGUE_BUDGET);
  std::string evidence = truncate_head(evidence_text, std::min(share(budget, 38), extras_budget), estimator);
  // Evidence is sized first and history takes from the rest. At a budget of 1000 the shares are
  // 380 and 160, each lowered further if the reserve for the dialogue requires it.
  const std::int64_t history_limit =
      std::max<std::int64_t>(0, std::min(share(budget, 16), extras_budget - count(evidence)));
  std::string history = truncate_head(project_context, history_limit, estimator);

  // The headings cost tokens too; give up history first, then evidence,
  // until the dialogue keeps its minimum.
  const std::int64_t prefix_room = budget - MIN_DIALOGUE_BUDGET;
  std::string prefix = extras_prefix(history, evidence);
  // Each pass shortens one text and measures again, as a heading disappears only when its text is
  // empty. The loop ends when the prefix fits or both texts are gone.
  for (std::int64_t tokens = count(prefix); tokens > prefix_room; tokens = count(prefix)) {
    std::string* cut = !history.empty() ? &history : !evidence.empty() ? &evidence : nullptr;
    if (cut == nullptr) break;
    const std::int64_t overflow = tokens - prefix_room;
    // If history has 50 tokens and the prefix is 10 over, the new limit is 50 - 10 - 8 = 32. A
    // result of zero or less empties the text, and its heading goes with it.
    const std::int64_t limit = std::max<std::int64_t>(0, count(*cut) - overflow - EXTRA_CUT_SLACK);
    *cut = limit == 0 ? std::string() : truncate_head(*cut, limit, estimator);
    prefix = extras_prefix(history, evidence);
  }

  const std::int64_t prefix_tokens = count(prefix);
  // The maximum keeps the dialogue's budget at or above the minimum, so the call does not throw
  // for lack of room.
  const ContextWindow dialogue = build_dialogue_context(
      question, turns, std::max(MIN_DIALOGUE_BUDGET, budget - prefix_tokens), estimator);

  ContextWindow window = dialogue;
  window.prompt = prefix + dialogue.prompt;
  window.token_budget = budget;
  // The joined prompt is counted as a whole, since the token counts of two parts need not add up
  // to the count of their concatenation.
  window.estimated_tokens = count(window.prompt);
  window.source_tokens = count(evidence);
  window.history_tokens = count(history);
  // Comparing the texts with their originals also reports clipped extras when the dialogue itself
  // was kept in full.
  window.compacted = dialogue.compacted || evidence != evidence_text || history != project_context;
  return window;
}

// Copies the figures and the excerpt but leaves the prompt behind. The strategy is not set, so it
// keeps the default from ContextSnapshot.
ContextSnapshot context_snapshot_of(const ContextWindow& window) {
  ContextSnapshot snapshot;
  snapshot.token_budget = window.token_budget;
  snapshot.estimated_tokens = window.estimated_tokens;
  snapshot.included_turns = window.included_turns;
  snapshot.total_turns = window.total_turns;
  snapshot.compacted = window.compacted;
  snapshot.summary = window.summary;
  snapshot.source_tokens = window.source_tokens;
  snapshot.history_tokens = window.history_tokens;
  snapshot.token_estimator = window.token_estimator;
  snapshot.token_estimator_exact = window.token_estimator_exact;
  return snapshot;
}

}  // namespace veltrin::engine
