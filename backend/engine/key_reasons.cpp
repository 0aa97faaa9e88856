/*
 * Picks short reason sentences out of discussion text by rules alone. Text is cut into lines, each
 * line is cleaned and filtered down to at most one candidate, and the candidates collect in a pool
 * in reading order. The public function then walks that pool once, comparing normalized forms to
 * drop repeats, and stops at the limit. Earlier text therefore wins over later text.
 */
#include "engine/key_reasons.hpp"

#include "common/unicode_regex.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "engine/sentence_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace veltrin::engine {

namespace {

// Lines that only qualify the answer (disclaimers, missing verification) are
// never reasons.
constexpr std::array<std::string_view, 6> NON_REASON_PREFIXES = {"不能据此判断", "不得用于", "不构成",
                                                                 "不可验证",     "未经验证", "免责声明"};
// Matched anywhere in the cleaned line, whereas the prefixes above count only at its start.
constexpr std::array<std::string_view, 4> NON_REASON_PHRASES = {"未经外部事实核验", "没有外部事实核验",
                                                                "尚未经过外部事实核验", "不提供百分比置信度"};

constexpr std::array<std::string_view, 3> SKIPPED_LINE_STARTS = {"#", "```", "|"};
constexpr std::string_view SENTENCE_ENDS[] = {"。", "！", "？", "!", "?", "；", ";"};

struct LinePatterns {
  // List markers, numbering and quote marks in front of the text.
  UnicodeRegex leading_markers{R"(^[-*+>\d.、)\s]+)"};
  UnicodeRegex emphasis{R"(\s*(?:\*\*|__)\s*)"};
  // A seat's stance line opener, such as "表态：部分认同。".
  UnicodeRegex stance{R"(^表态\s*[:：]\s*(?:部分认同|认同|反驳)[。.!！?？\s]*)"};
  // The underscore is listed because \W does not cover it.
  UnicodeRegex non_word{R"([\W_]+)"};
};

const LinePatterns& patterns() {
  // Built on the first call and shared by later ones, so the patterns are not recompiled for each
  // line.
  static const LinePatterns compiled;
  return compiled;
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::optional<std::string> candidate_from_line(std::string_view raw_line) {
  const std::string_view line = trim_unicode(raw_line);
  if (line.empty() || starts_with_any(line, SKIPPED_LINE_STARTS)) return std::nullopt;
  const LinePatterns& p = patterns();
  // The order matters because the stance pattern is anchored at the start: "- **表态：认同。** 理由" first
  // loses "- **", then the inner "** ", and only then can the opener match, leaving "理由".
  std::string text = p.leading_markers.replace_all(line, "");
  text = p.emphasis.replace_all(text, "");
  text = p.stance.replace_all(text, "");
  if (text.empty() || starts_with_any(text, NON_REASON_PREFIXES) || contains_any(text, NON_REASON_PHRASES)) {
    return std::nullopt;
  }
  const std::string_view sentence = first_sentence(text, SENTENCE_ENDS);
  // Counts code points, not bytes: seven Chinese characters are 21 bytes in UTF-8 but still too
  // short.
  if (code_point_count(sentence) < MIN_KEY_REASON_LENGTH) return std::nullopt;
  return bounded_sentence(sentence, MAX_KEY_REASON_LENGTH);
}

void add_candidates(std::string_view text, std::vector<std::string>& pool) {
  std::size_t start = 0;
  // For "a\nb" (size 3) start goes 0, 2, 4; the last line ends at size, so the step past it ends
  // the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto candidate = candidate_from_line(text.substr(start, end - start))) pool.push_back(std::move(*candidate));
    start = end + 1;
  }
}

// Two reasons that differ only in punctuation, spacing or case share a
// fingerprint.
std::string fingerprint(std::string_view reason) { return to_lower(patterns().non_word.replace_all(reason, "")); }

}  // namespace

std::vector<std::string> public_key_reasons(std::string_view final_answer, const std::vector<DiscussionTurn>& turns,
                                            std::size_t limit) {
  std::vector<std::string> pool;
  add_candidates(final_answer, pool);
  for (const DiscussionTurn& turn : turns) {
    if (turn.speaker_type == SpeakerType::agent) add_candidates(turn.content, pool);
  }

  std::vector<std::string> reasons;
  std::vector<std::string> taken;
  for (std::string& item : pool) {
    if (reasons.size() >= limit) break;
    std::string print = fingerprint(item);
    // Containment is tested both ways, so a longer later sentence is dropped too when it includes
    // an accepted one.
    const bool repeats = std::any_of(taken.begin(), taken.end(), [&](const std::string& other) {
      return print.find(other) != std::string::npos || other.find(print) != std::string::npos;
    });
    // An empty fingerprint (a candidate of punctuation only) must not enter taken: it is found in
    // every string, so all later candidates would count as repeats.
    if (print.empty() || repeats) continue;
    taken.push_back(std::move(print));
    reasons.push_back(std::move(item));
  }
  return reasons;
}

}  // namespace veltrin::engine
