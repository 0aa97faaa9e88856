/*
 * Checks the helper that pulls the opening sentence of each stated disagreement out of a run's
 * agent turns, and the one that turns effort names into display labels.
 */
#include "engine/turn_generation.hpp"

#include <gtest/gtest.h>

using namespace veltrin::engine;

namespace {

DiscussionTurn turn(SpeakerType type, std::string content) {
  DiscussionTurn t;
  t.id = "t";
  t.speaker_type = type;
  t.speaker_id = type == SpeakerType::agent ? "challenger" : "user";
  t.speaker_name = "诘问";
  t.content = std::move(content);
  return t;
}

}  // namespace

TEST(ExplicitDisagreements, KeepTheFirstSentenceOfEachStatedDisagreement) {
  RunRecord run;
  std::string long_sentence;
  for (int i = 0; i < 230; ++i) long_sentence += "长";
  // Seven turns give three results: the agreement, the user's turn and the marker with a space
  // before its colon drop out, and the fifth turn repeats 第一句。 so it adds no second entry.
  run.discussion_turns = {
      turn(SpeakerType::agent, "  表态：反驳。第一句。第二句。"),
      turn(SpeakerType::agent, "表态:部分认同 ！ 成本被低估了! 其余同意。"),
      turn(SpeakerType::agent, "表态：认同。没有分歧。"),
      turn(SpeakerType::user, "表态：反驳。用户不算。"),
      turn(SpeakerType::agent, "表态：反驳。第一句。另一个结尾。"),
      turn(SpeakerType::agent, "表态：反驳。" + long_sentence + "。"),
      turn(SpeakerType::agent, "表态 ：反驳。空格在前的标记不算表态开头。"),
  };
  const std::vector<std::string> found = explicit_disagreements(run);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "第一句。");
  EXPECT_EQ(found[1], "成本被低估了!");
  // The sentence has 231 characters with its full stop. Each 长 takes three bytes, so 217 * 3 keeps
  // 217 whole characters before the ellipsis.
  EXPECT_EQ(found[2], std::string(long_sentence.substr(0, 217 * 3)) + "…");
}

TEST(ExplicitDisagreements, MarkersAfterFullWidthSpacesCount) {
  RunRecord run;
  run.discussion_turns = {
      turn(SpeakerType::agent, "\u3000\u3000表态：反驳。全角空格之后的表态。"),
      turn(SpeakerType::agent, "\u00a0\n表态:部分认同。不换行空格之后的表态。"),
  };
  EXPECT_EQ(explicit_disagreements(run),
            (std::vector<std::string>{"全角空格之后的表态。", "不换行空格之后的表态。"}));
}

TEST(EffortLabels, NamedTiersAndCapitalisedOthers) {
  EXPECT_EQ(effort_label("ultra"), "Ultra");
  EXPECT_EQ(effort_label("high"), "High");
  EXPECT_EQ(effort_label("low"), "Low");
  EXPECT_EQ(effort_label("medium"), "Medium");
  EXPECT_EQ(effort_label("xhigh"), "Xhigh");
  // The rest of the word is lowered, not just the first letter raised.
  EXPECT_EQ(effort_label("MAX"), "Max");
}
