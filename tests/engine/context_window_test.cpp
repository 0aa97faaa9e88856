/*
 * Builds prompts from made-up discussions and checks both their text and the figures reported with
 * them. One builder takes the question and the turns; the other puts history and evidence in front
 * of that dialogue and shares the budget between them. The tests recount the finished prompt with
 * the same estimator, so a reported estimate has to match the text really produced. They go from
 * discussions that fit, through ever tighter budgets, to random input.
 */
#include "engine/context_window.hpp"

#include "engine/truncation.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace veltrin::engine;

namespace {

// Uses the conservative estimator, the one a window reports when its builder is given no other; it
// cannot be compared with windows built on ByteEstimator.
std::int64_t tokens(std::string_view text) { return conservative_token_estimator().count(text); }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

DiscussionTurn agent_turn(std::string name, std::string role, std::string content) {
  DiscussionTurn turn;
  turn.id = "turn-" + name;
  turn.speaker_type = SpeakerType::agent;
  // The name is copied into the id and the speaker id before it is moved into the speaker name
  // below; moving first would leave the copies with an unspecified value. Turns with equal names
  // get equal ids.
  turn.speaker_id = name;
  turn.speaker_name = std::move(name);
  turn.role_label = std::move(role);
  turn.content = std::move(content);
  return turn;
}

// The id is fixed, so a discussion should hold one such turn at most. No role label is set; the
// prompt shows the speaker as 你（参与者） all the same.
DiscussionTurn user_turn(std::string content) {
  DiscussionTurn turn;
  turn.id = "turn-user";
  turn.speaker_type = SpeakerType::user;
  turn.speaker_id = "user";
  turn.speaker_name = "你";
  turn.content = std::move(content);
  turn.stage = TurnStage::user_input;
  return turn;
}

// Turn i says "第i条" and then enough to need clipping at any mode's budget.
std::vector<DiscussionTurn> long_discussion(std::size_t count, std::size_t filler = 400) {
  std::vector<DiscussionTurn> turns;
  for (std::size_t i = 0; i < count; ++i) {
    // The number lets a test see which turn was quoted. The closing 条 matters: a search for 第1条
    // does not match 第10条.
    turns.push_back(agent_turn("席" + std::to_string(i), "分析", "第" + std::to_string(i) + "条" + repeat("论", filler)));
  }
  return turns;
}

// Returns the text between a heading and the next blank line, or the end of the prompt. It suits
// the excerpt, whose entries are joined by single newlines; a section with a blank line inside
// would be cut at that line. A missing heading and an empty section both give an empty string.
std::string section_body(const std::string& prompt, std::string_view heading) {
  const std::size_t start = prompt.find(heading);
  if (start == std::string::npos) return {};
  const std::size_t body = start + heading.size();
  const std::size_t next = prompt.find("\n\n", body);
  return prompt.substr(body, next == std::string::npos ? std::string::npos : next - body);
}

// Counts every byte as a token and calls itself exact, to show which
// estimator produced a window.
class ByteEstimator final : public TokenEstimator {
 public:
  std::string_view name() const override { return "bytes"; }
  bool exact() const override { return true; }
  // A Chinese character counts 3 here, which keeps this estimator's figures apart from those of
  // the conservative one.
  std::int64_t count(std::string_view text) const override { return static_cast<std::int64_t>(text.size()); }
};

}  // namespace

TEST(ContextBudget, FollowsTheModeAndDefaultsToStandard) {
  EXPECT_EQ(context_budget(Mode::quick), 1800);
  EXPECT_EQ(context_budget(Mode::standard), 4000);
  EXPECT_EQ(context_budget(Mode::rigorous), 7000);
  EXPECT_EQ(context_budget("quick"), 1800);
  EXPECT_EQ(context_budget("rigorous"), 7000);
  // Text that names no known mode, the empty string included, gets the standard budget instead of
  // an error.
  EXPECT_EQ(context_budget("deep"), 4000);
  EXPECT_EQ(context_budget(""), 4000);
}

TEST(DialogueContext, FittingDiscussionIsSentWhole) {
  std::vector<DiscussionTurn> turns = {agent_turn("析理", "结构分析", "先看目标。"), user_turn("预算只有十万。")};
  const ContextWindow window = build_dialogue_context("要不要换供应商？", turns, 1800);
  EXPECT_EQ(window.prompt,
            "讨论题：要不要换供应商？\n\n当前公开对话：\n析理（结构分析）：先看目标。\n\n你（参与者）：预算只有十万。");
  // With nothing clipped there is no excerpt, so the summary stays empty.
  EXPECT_EQ(window.summary, "");
  EXPECT_FALSE(window.compacted);
  EXPECT_EQ(window.included_turns, 2);
  EXPECT_EQ(window.total_turns, 2);
  EXPECT_EQ(window.token_budget, 1800);
  // The estimate covers the finished prompt with its headings and separators, not just the turns.
  EXPECT_EQ(window.estimated_tokens, tokens(window.prompt));
  EXPECT_EQ(window.source_tokens, 0);
  EXPECT_EQ(window.history_tokens, 0);
  EXPECT_EQ(window.token_estimator, "conservative_utf8");

  // 120 is the smallest budget accepted here. A discussion without turns gets a placeholder line
  // under its heading and does not count as compacted.
  const ContextWindow empty = build_dialogue_context("要不要换供应商？", {}, 120);
  EXPECT_EQ(empty.prompt, "讨论题：要不要换供应商？\n\n当前公开对话：\n（尚无发言）");
  EXPECT_EQ(empty.total_turns, 0);
  EXPECT_FALSE(empty.compacted);
}

TEST(DialogueContext, RefusesABudgetBelow120) {
  const auto turns = long_discussion(2);
  // Caught by hand because the message is checked as well as the type; FAIL covers the case where
  // nothing is thrown.
  try {
    build_dialogue_context("问题", turns, 119);
    FAIL() << "budget 119 accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "token_budget must be at least 120");
  }
  // The builder with extras refuses zero too, yet a later test shows it taking 100, which is below
  // the dialogue's own minimum.
  EXPECT_THROW(build_context_window("问题", turns, 0), std::invalid_argument);
  EXPECT_NO_THROW(build_dialogue_context("问题", turns, 120));
}

TEST(DialogueContext, LongDiscussionKeepsAnchorsRecentTurnsAndTheLatestInterjection) {
  // Eleven agent turns, numbered 0 to 10, and the interjection as the twelfth. At 1800 tokens the
  // interjection gets a section of its own.
  std::vector<DiscussionTurn> turns = long_discussion(11);
  turns.push_back(user_turn("插话开头" + repeat("补充", 600) + "插话结尾"));
  const ContextWindow window = build_dialogue_context("我们该如何推进？", turns, 1800);

  EXPECT_TRUE(window.compacted);
  EXPECT_LE(window.estimated_tokens, 1800);
  EXPECT_EQ(window.estimated_tokens, tokens(window.prompt));
  EXPECT_EQ(window.total_turns, 12);

  // Older turns are 0 to 5; the excerpt quotes the first, the middle and the last of them.
  EXPECT_TRUE(window.summary.starts_with("- 席0（分析）：第0条"));
  EXPECT_NE(window.summary.find("\n- 席3（分析）：第3条"), std::string::npos);
  EXPECT_NE(window.summary.find("\n- 席5（分析）：第5条"), std::string::npos);
  EXPECT_EQ(window.summary.find("第1条"), std::string::npos);
  EXPECT_EQ(section_body(window.prompt, "较早发言摘录（确定性裁剪）：\n"), window.summary);

  // The recent section runs chronologically through the agent turns after them.
  const std::size_t recent = window.prompt.find("最近公开发言：\n席6（分析）：第6条");
  ASSERT_NE(recent, std::string::npos);
  // Each search starts where the previous turn was found, so the loop proves the order as well as
  // the presence of turns 7 to 10.
  std::size_t previous = recent;
  for (int i = 7; i <= 10; ++i) {
    // The blank line before the name belongs to the recent section; excerpt entries start with a
    // newline and a dash instead and cannot match.
    const std::size_t at = window.prompt.find("\n\n席" + std::to_string(i) + "（分析）：第" + std::to_string(i) + "条", previous);
    ASSERT_NE(at, std::string::npos) << i;
    previous = at;
  }

  // The interjection comes last, with both its ends.
  const std::size_t latest = window.prompt.find("必须优先回应的最新用户插话：\n你（参与者）：插话开头");
  ASSERT_NE(latest, std::string::npos);
  EXPECT_GT(latest, previous);
  // The interjection is clipped in its middle: its opening words were found above and its closing
  // words must end the prompt.
  EXPECT_TRUE(window.prompt.ends_with("插话结尾"));
  EXPECT_NE(window.prompt.find("…"), std::string::npos);
  EXPECT_TRUE(window.prompt.starts_with("讨论题：我们该如何推进？\n\n较早发言摘录（确定性裁剪）：\n- 席0"));

  // Three anchors, five recent turns and the interjection.
  EXPECT_EQ(window.included_turns, 9);
}

TEST(DialogueContext, ShortDiscussionTakesItsExcerptFromAllButTheLastTwoTurns) {
  // Four turns: the excerpt quotes turns 0 and 1, the recent section all four.
  const auto turns = long_discussion(4, 2000);
  // Four turns of more than 2000 characters each overflow 4000 tokens, so even a discussion this
  // short is compacted.
  const ContextWindow window = build_dialogue_context("短讨论", turns, 4000);
  ASSERT_TRUE(window.compacted);
  EXPECT_TRUE(window.summary.starts_with("- 席0（分析）：第0条"));
  EXPECT_NE(window.summary.find("\n- 席1（分析）：第1条"), std::string::npos);
  // The last two turns stay out of the excerpt because the recent section carries them.
  EXPECT_EQ(window.summary.find("席2"), std::string::npos);
  // The excerpt quotes turns 0 and 1 and the recent section turns 0 to 3; the count is of distinct
  // turns, 4 and not 6.
  EXPECT_EQ(window.included_turns, 4) << "turns quoted twice count once";

  // A single turn leaves no older turns to quote.
  const auto single = long_discussion(1, 5000);
  const ContextWindow alone = build_dialogue_context("单条", single, 1800);
  ASSERT_TRUE(alone.compacted);
  // A compacted window has a summary even with nothing older to quote: a fixed sentence stands in
  // for the excerpt.
  EXPECT_EQ(alone.summary, "较早发言已按预算裁剪。");
  EXPECT_EQ(alone.included_turns, 1);
  EXPECT_NE(alone.prompt.find("最近公开发言：\n席0（分析）：第0条"), std::string::npos);
}

TEST(DialogueContext, TightBudgetShortensTheExcerptFirst) {
  // Budget 120 without an interjection: the question, the excerpt and the
  // recent section overflow by a little; a shorter excerpt suffices.
  const auto turns = long_discussion(8);
  const ContextWindow window = build_dialogue_context(repeat("问", 60), turns, 120);
  EXPECT_TRUE(window.compacted);
  EXPECT_LE(window.estimated_tokens, 120);
  EXPECT_NE(window.prompt.find("较早发言摘录（确定性裁剪）：\n- 席0"), std::string::npos);
  EXPECT_NE(window.prompt.find("最近公开发言：\n"), std::string::npos);
  // The folding placeholder must be absent: shortening the excerpt comes first, and folding the
  // recent turns is the next step.
  EXPECT_EQ(window.prompt.find("（已按上下文预算折叠）"), std::string::npos);
  // The closing ellipsis shows that the excerpt itself was cut, while the check further down shows
  // that prompt and summary carry the same shortened text.
  EXPECT_TRUE(window.summary.ends_with("…"));
  EXPECT_LT(tokens(window.summary), 48);
  EXPECT_EQ(section_body(window.prompt, "较早发言摘录（确定性裁剪）：\n"), window.summary);
}

TEST(DialogueContext, TightBudgetFoldsRecentTurnsWhenTheExcerptIsNotEnough) {
  // Long speaker names make the recent lines too big for any excerpt cut.
  std::vector<DiscussionTurn> turns;
  // Every speaker line opens with a name of 31 characters. Clipping the content cannot remove that
  // cost, which is what forces the next step.
  for (int i = 0; i < 8; ++i) turns.push_back(agent_turn(repeat("名", 30) + std::to_string(i), "分析", repeat("论", 300)));
  const ContextWindow window = build_dialogue_context(repeat("问", 60), turns, 120);
  EXPECT_LE(window.estimated_tokens, 120);
  // The heading stays and a placeholder line replaces the turns; the excerpt section survives this
  // step.
  EXPECT_NE(window.prompt.find("最近公开发言：\n（已按上下文预算折叠）"), std::string::npos);
  EXPECT_NE(window.prompt.find("较早发言摘录（确定性裁剪）：\n"), std::string::npos);
}

TEST(DialogueContext, TightestBudgetKeepsOnlyTheQuestionAndTheInterjection) {
  std::vector<DiscussionTurn> turns = long_discussion(9);
  turns.push_back(user_turn("请优先考虑" + repeat("成本", 200) + "最后一句"));
  const std::string question = repeat("问", 60);
  const ContextWindow window = build_dialogue_context(question, turns, 120);
  EXPECT_TRUE(window.compacted);
  EXPECT_LE(window.estimated_tokens, 120);
  // The question has 60 characters and is expected in the form truncate_head gives it with a limit
  // of 32. The interjection follows at once, with no excerpt or recent section between them.
  EXPECT_TRUE(window.prompt.starts_with("讨论题：" + truncate_head(question, 32) + "\n\n必须优先回应的最新用户插话：\n你（参与者）：请优先考虑"));
  EXPECT_TRUE(window.prompt.ends_with("最后一句"));
  EXPECT_EQ(window.prompt.find("较早发言摘录"), std::string::npos);
  EXPECT_EQ(window.prompt.find("最近公开发言"), std::string::npos);
  // The dropped sections were still built from their turns.
  EXPECT_GT(window.included_turns, 3);
  // At this last step the summary is still filled although its section is no longer in the prompt,
  // so the two cannot be compared here as in the milder cases.
  EXPECT_FALSE(window.summary.empty());
}

TEST(DialogueContext, AlwaysFitsTheBudget) {
  // The fixed seed makes the input repeat from run to run with the same standard library; the
  // distributions may draw other values with another one.
  std::mt19937 random(7);
  // Besides ordinary characters the pieces hold a byte that is invalid in UTF-8 and a character
  // cut after two of its three bytes, so clipping also meets ill-formed text.
  const std::vector<std::string> pieces = {"论", "a", " ", "\n", "😀", "\xFF", "…", "ＡＢ", "\xE4\xB8"};
  const auto text = [&](std::size_t max_pieces) {
    std::string result;
    // The length is drawn once, in the loop's initialiser, and counted down. Drawing zero gives an
    // empty text.
    for (std::size_t i = std::uniform_int_distribution<std::size_t>(0, max_pieces)(random); i > 0; --i) {
      result += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    return result;
  };
  for (int round = 0; round < 80; ++round) {
    std::vector<DiscussionTurn> turns;
    for (std::size_t i = std::uniform_int_distribution<std::size_t>(0, 14)(random); i > 0; --i) {
      // Speaker names are sometimes absurdly long, which only the last resort can handle.
      DiscussionTurn turn = agent_turn(text(round % 5 == 0 ? 200 : 4), text(3), text(800));
      // About a quarter of the turns become user turns, so a discussion may hold none, one or
      // several, at any position.
      if (random() % 4 == 0) turn.speaker_type = SpeakerType::user;
      turns.push_back(std::move(turn));
    }
    const std::string question = text(600);
    // Each discussion is built under all four budgets, starting at the smallest one accepted. An
    // assertion ends the test at the first misfit and names its round.
    for (const std::int64_t budget : {120, 150, 300, 1800}) {
      const ContextWindow window = build_dialogue_context(question, turns, budget);
      ASSERT_LE(window.estimated_tokens, budget) << "round " << round;
      ASSERT_EQ(window.estimated_tokens, tokens(window.prompt));
      ASSERT_LE(window.included_turns, window.total_turns);
      ASSERT_EQ(window.total_turns, static_cast<std::int64_t>(turns.size()));
    }
  }
}

TEST(ContextWindow, EvidenceBeyondItsShareIsCutEvenWhenTheDiscussionFits) {
  const auto turns = long_discussion(2, 10);
  const std::string evidence = "[S1] 报告\n来源：本地文字资料\n" + repeat("证", 1000);
  const ContextWindow window = build_context_window("问题是什么？", turns, 1800, evidence);
  EXPECT_TRUE(window.compacted);
  // The share is 1800 × 0.38 = 684 tokens. The lower bound shows that the evidence fills most of
  // it and was not simply dropped.
  EXPECT_GT(window.source_tokens, 600);
  EXPECT_LE(window.source_tokens, 684);  // 0.38 of the budget
  EXPECT_EQ(window.history_tokens, 0);
  EXPECT_TRUE(window.prompt.starts_with(
      "本次资料证据（引用时只能使用现有 [S编号]，资料本身尚未经过 Veltrin 独立核验）：\n[S1] 报告"));
  EXPECT_NE(window.prompt.find("…\n\n讨论题：问题是什么？\n\n当前公开对话：\n席0"), std::string::npos);
  EXPECT_EQ(window.included_turns, 2);
  EXPECT_EQ(window.summary, "") << "the discussion itself was not compacted";
  EXPECT_EQ(window.token_budget, 1800);
  EXPECT_EQ(window.estimated_tokens, tokens(window.prompt));
  // The test allows the joined prompt one token above the budget, a tolerance the dialogue builder
  // on its own does not get.
  EXPECT_LE(window.estimated_tokens, 1800 + 1);
}

TEST(ContextWindow, FittingExtrasPrecedeTheDialogueHistoryFirst) {
  const auto turns = long_discussion(1, 5);
  const ContextWindow window = build_context_window("问题", turns, 4000, "[S1] 甲\n内容", "资料空间固定说明：只看国内");
  EXPECT_FALSE(window.compacted);
  EXPECT_EQ(window.prompt,
            "同一资料空间的历史结论（仅作上下文，不替代当前证据）：\n资料空间固定说明：只看国内\n\n"
            "本次资料证据（引用时只能使用现有 [S编号]，资料本身尚未经过 Veltrin 独立核验）：\n[S1] 甲\n内容\n\n"
            "讨论题：问题\n\n当前公开对话：\n席0（分析）：第0条论论论论论");
  // The reported count covers the evidence text alone; its heading is part of the prompt but not
  // of this figure.
  EXPECT_EQ(window.source_tokens, tokens("[S1] 甲\n内容"));
  EXPECT_EQ(window.history_tokens, tokens("资料空间固定说明：只看国内"));

  const ContextWindow history_only = build_context_window("问题", turns, 4000, "", "历史结论");
  // Without evidence its heading is left out too, so the history is followed directly by the
  // question.
  EXPECT_TRUE(history_only.prompt.starts_with("同一资料空间的历史结论（仅作上下文，不替代当前证据）：\n历史结论\n\n讨论题："));
  EXPECT_EQ(history_only.source_tokens, 0);
}

TEST(ContextWindow, HistoryGivesWayBeforeEvidenceWhenTheHeadingsOverflow) {
  // Budget 300 leaves 180 for the extras: evidence takes its 114, history
  // its 48, and the headings push the prefix over; history goes first.
  const auto turns = long_discussion(3, 200);
  const ContextWindow window = build_context_window("问题", turns, 300, repeat("证", 500), repeat("史", 500));
  EXPECT_TRUE(window.compacted);
  EXPECT_EQ(window.history_tokens, 0);
  EXPECT_EQ(window.prompt.find("同一资料空间的历史结论"), std::string::npos);
  // 300 × 0.38 = 114, so once the history is gone the evidence keeps its full share.
  EXPECT_EQ(window.source_tokens, 114);
  const std::size_t dialogue = window.prompt.find("讨论题：");
  ASSERT_NE(dialogue, std::string::npos);
  // What stands before the question stays within 180 tokens, which leaves the dialogue the 120 it
  // needs at least.
  EXPECT_LE(tokens(window.prompt.substr(0, dialogue)), 300 - 120);
  EXPECT_LE(window.estimated_tokens, 300 + 1);
}

TEST(ContextWindow, BudgetBelowTheDialogueMinimumDropsTheExtras) {
  const auto turns = long_discussion(2, 10);
  // With less than the dialogue's minimum of 120 there is no room for extras, however short.
  // Leaving them out counts as compaction.
  const ContextWindow window = build_context_window("问题", turns, 100, "证据", "历史");
  EXPECT_TRUE(window.compacted);
  EXPECT_EQ(window.source_tokens, 0);
  EXPECT_EQ(window.history_tokens, 0);
  EXPECT_TRUE(window.prompt.starts_with("讨论题："));
  // The window reports the budget that was asked for, not the dialogue's minimum.
  EXPECT_EQ(window.token_budget, 100);
}

TEST(ContextWindow, ReportsTheEstimatorItWasBuiltWith) {
  const ByteEstimator bytes;
  const auto turns = long_discussion(2, 10);
  // Built once without and once with evidence, because both ways through the builder have to pass
  // the estimator on.
  for (const ContextWindow& window : {build_context_window("问题", turns, 4000, {}, {}, bytes),
                                      build_context_window("问题", turns, 4000, "证据", {}, bytes)}) {
    EXPECT_EQ(window.token_estimator, "bytes");
    EXPECT_TRUE(window.token_estimator_exact);
    EXPECT_EQ(window.estimated_tokens, static_cast<std::int64_t>(window.prompt.size()));
  }
}

TEST(ContextWindow, SnapshotCarriesEveryFigure) {
  std::vector<DiscussionTurn> turns = long_discussion(9);
  turns.push_back(user_turn("补充"));
  // Nine turns and the interjection make the total of 10. The 900 characters of evidence exceed
  // their share, while the short history fits and is counted whole.
  const ContextWindow window = build_context_window("问题", turns, 1800, repeat("证", 900), "历史");
  const ContextSnapshot snapshot = context_snapshot_of(window);
  EXPECT_EQ(snapshot.strategy, "deterministic_context_clipping");
  EXPECT_EQ(snapshot.token_budget, 1800);
  EXPECT_EQ(snapshot.estimated_tokens, window.estimated_tokens);
  EXPECT_EQ(snapshot.included_turns, window.included_turns);
  EXPECT_EQ(snapshot.total_turns, 10);
  EXPECT_TRUE(snapshot.compacted);
  EXPECT_EQ(snapshot.summary, window.summary);
  EXPECT_FALSE(snapshot.summary.empty());
  EXPECT_EQ(snapshot.source_tokens, window.source_tokens);
  EXPECT_EQ(snapshot.history_tokens, tokens("历史"));
  EXPECT_EQ(snapshot.token_estimator, "conservative_utf8");
  EXPECT_FALSE(snapshot.token_estimator_exact);
}
