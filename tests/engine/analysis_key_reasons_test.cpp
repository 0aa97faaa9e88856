/*
 * Runs small Markdown answers and discussion turns through public_key_reasons and compares the
 * whole returned list, so order, wording and closing punctuation all count. Reasons from the
 * answer come first, then those from the turns, whose text is split into lines in the same way.
 * The helpers only build input, and no state passes between tests.
 */
#include "engine/key_reasons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrin::engine;

namespace {

using Texts = std::vector<std::string>;

DiscussionTurn turn(SpeakerType speaker, std::string content) {
  DiscussionTurn t;
  t.id = "turn";
  t.speaker_type = speaker;
  t.speaker_id = speaker == SpeakerType::agent ? "analyst" : "user";
  t.speaker_name = speaker == SpeakerType::agent ? "析理" : "你";
  t.content = std::move(content);
  return t;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

// A line gives at most one reason, stripped of list, quote and bold marks. The fence is never
// closed, yet later lines still count. In the second list item the stance "表态：部分认同。" is passed
// over, and the full-width semicolon ends the sentence that is taken.
TEST(PublicKeyReasons, TakeFirstSentencesOfSubstantiveLines) {
  const std::string answer =
      "# 结论\n"
      "| 方案 | 成本 |\n"
      "```\n"
      "免责声明：本回答不构成专业建议。\n"
      "本结论不提供百分比置信度，仅供参考。\n"
      "太短了。\n"
      "1. **采用单体架构**，因为团队规模小。后续再拆分。\n"
      "  - 表态：部分认同。  预算有限时先控制运维成本；再考虑扩展\n"
      "> 关键风险在于数据迁移窗口不足\n";
  EXPECT_EQ(public_key_reasons(answer, {}, 10),
            (Texts{"采用单体架构，因为团队规模小。", "预算有限时先控制运维成本；", "关键风险在于数据迁移窗口不足"}));
}

TEST(PublicKeyReasons, DropNearRepeatsAcrossTheAnswerAndSeatTurns) {
  const std::string answer = "结论：采用方案A，因为成本更低。\n";
  const std::vector<DiscussionTurn> turns = {
      turn(SpeakerType::agent, "结论 —— 采用方案 A 因为成本更低!"),  // same words, other punctuation
      turn(SpeakerType::agent, "采用方案A因为成本更低"),             // contained in a reason taken
      turn(SpeakerType::user, "用户补充：预算只有十万元以内。"),     // not a seat's turn
      turn(SpeakerType::agent, "迁移期间需要保留回滚路径。\n最后一点：监控告警要先行建立。"),
  };
  EXPECT_EQ(public_key_reasons(answer, turns),
            (Texts{"结论：采用方案A，因为成本更低。", "迁移期间需要保留回滚路径。", "最后一点：监控告警要先行建立。"}));
  EXPECT_EQ(public_key_reasons(answer, turns, 1), Texts{"结论：采用方案A，因为成本更低。"});
  EXPECT_TRUE(public_key_reasons(answer, turns, 0).empty());
  EXPECT_TRUE(public_key_reasons("", {}).empty());
}

TEST(PublicKeyReasons, ShortenOverlongSentences) {
  // 216 characters, then a comma that the cut would leave at the end.
  const std::string sentence = repeat("长", 216) + "，" + repeat("尾", 20) + "。";
  // The input has 216 + 1 + 20 + 1 = 238 characters. The comma is dropped before the ellipsis is
  // added, which leaves 217.
  const Texts reasons = public_key_reasons(sentence, {});
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], repeat("长", 216) + "…");

  // 219 characters and the full stop make 220, which pass unchanged.
  const std::string at_limit = repeat("满", 219) + "。";
  EXPECT_EQ(public_key_reasons(at_limit, {}), Texts{at_limit});
}

TEST(PublicKeyReasons, SkipLinesWithoutWordCharacters) {
  EXPECT_TRUE(public_key_reasons("——————————\n。。。。。。。。。。", {}).empty());
}
