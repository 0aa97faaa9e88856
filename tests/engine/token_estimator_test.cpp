/*
 * Checks a token estimator that works from UTF-8 text alone, and the choice of an estimator for a
 * provider and model. The first tests cover its counting rule, the Unicode property behind an
 * ideograph range, and its speed. The last one sets an environment variable for the rest of the
 * process, so tests that run after it see that setting.
 */
#include "engine/token_estimator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unicode/uchar.h>

#include <chrono>
#include <string>

using namespace veltrin::engine;

namespace {

struct CountCase {
  const char* label;
  std::string text;
  std::int64_t tokens;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

}  // namespace

// Wide and fullwidth characters count one each; the remaining bytes are pooled over the whole
// text, divided by four and rounded up. "ab中cd文ef" has 2 wide characters and 6 pooled bytes, so 2
// + 2 = 4, where rounding each ASCII run separately would give 2 + 3.
TEST(ConservativeTokenEstimator, CountsWideCharactersOneEachAndOtherBytesByFour) {
  // Malformed bytes join the pool: \xE4\xB8 before abcdef makes 8 bytes, so 2 tokens. Literals are
  // split where letters a to f follow a hex escape, since the escape would otherwise take them as
  // digits.
  const CountCase cases[] = {
      {"empty", "", 0},
      {"four ascii letters", "abcd", 1},
      {"five ascii letters", "abcde", 2},
      {"two chinese characters", "中文", 2},
      {"chinese then ascii", "中文abc", 3},
      {"ellipsis is ambiguous width, three bytes", "…", 1},
      {"ascii split around wide characters is pooled", "ab中cd文ef", 2 + 2},
      {"ascii punctuation and chinese", "Hello, 世界!", 2 + 2},
      {"hiragana", "ひらがな", 4},
      {"hangul syllables", "한국어", 3},
      {"fullwidth latin", "ＡＢＣ", 3},
      {"ideographic space is fullwidth", "\u3000", 1},
      {"halfwidth katakana is narrow", "ｱｲｳ", 3},  // 9 bytes
      {"accented latin is narrow", "éééé", 2},   // 8 bytes
      {"extension b ideograph", "𠀀", 1},
      {"emoji is wide", "😀", 1},
      {"emoji with skin tone modifier", "👍🏽", 2},
      {"zero width joiner sequence", "👨\u200D👩\u200D👧", 3 + 2},  // two 3-byte joiners
      {"lone invalid byte", "\xFF", 1},
      {"five invalid bytes", "\xFF\xFE\xFD\xFC\xFB", 2},
      {"truncated ideograph is not wide", "\xE4\xB8", 1},
      {"truncated ideograph pooled with ascii", std::string("\xE4\xB8") + "abcdef", 2},
      {"encoded surrogate", "\xED\xA0\x80", 1},
      {"overlong slash", "\xC0\xAF", 1},
      {"stray continuation between ideographs", "中\x80文", 3},
      {"lead byte cut by the end of text", "abc\xF0\x9F\x98", 2},
      {"four-byte lead followed by ascii", "\xF0" "abc", 1},
  };
  const ConservativeTokenEstimator& estimator = conservative_token_estimator();
  for (const CountCase& c : cases) {
    EXPECT_EQ(estimator.count(c.text), c.tokens) << c.label;
  }
  EXPECT_EQ(estimator.name(), "conservative_utf8");
  EXPECT_FALSE(estimator.exact());
}

TEST(ConservativeTokenEstimator, UnifiedIdeographShortcutAgreesWithUnicodeWidth) {
  // Reads ICU's property rather than the estimator, confirming that all 20,992 code points from
  // 4E00 to 9FFF are wide or fullwidth, so a plain range check can stand in for the property
  // lookup.
  for (UChar32 c = 0x4E00; c <= 0x9FFF; ++c) {
    const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    ASSERT_TRUE(width == U_EA_WIDE || width == U_EA_FULLWIDTH) << std::hex << c;
  }
}

TEST(ConservativeTokenEstimator, CountsLongDiscussionsQuickly) {
  const std::string text = repeat("多席审议需要在预算内完成，English words mixed in. ", 20000);
  const auto started = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  for (int i = 0; i < 3; ++i) total += conservative_token_estimator().count(text);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Each piece: 12 ideographs and a fullwidth comma, then 24 ASCII bytes.
  EXPECT_EQ(total, 3 * 20000 * (13 + 24 / 4));
  // A recount of the whole discussion (here 1.2 MB) runs on every turn; a
  // linear pass takes milliseconds, even unoptimised under sanitizers.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(TokenEstimatorChoice, RecognisesOpenAiFamilyModels) {
  struct ChoiceCase {
    const char* provider;
    const char* model;
    bool compatible;
  };
  // openai passes even with an arbitrary model name. For ccswitch the name is matched at its
  // start, ignoring case and outer spaces, so claude-gpt-4o fails. The provider itself is
  // case-sensitive.
  const ChoiceCase cases[] = {
      {"openai", "anything-at-all", true},
      {"ccswitch", "gpt-4o", true},
      {"ccswitch", "  GPT-4.1-mini  ", true},
      {"ccswitch", "chatgpt-4o-latest", true},
      {"ccswitch", "o1-preview", true},
      {"ccswitch", "o3", true},
      {"ccswitch", "o4-mini", true},
      {"ccswitch", "codex-mini", true},
      {"ccswitch", "deepseek-chat", false},
      {"ccswitch", "claude-gpt-4o", false},
      {"ccswitch", "", false},
      {"deepseek", "gpt-4o", false},
      {"mock", "gpt-4o", false},
      {"OpenAI", "gpt-4o", false},
  };
  for (const ChoiceCase& c : cases) {
    EXPECT_EQ(is_bpe_compatible_model(c.provider, c.model), c.compatible) << c.provider << " / " << c.model;
  }
}

TEST(TokenEstimatorChoice, FallsBackToConservativeWithoutBpeTokenizer) {
  // No rank files where the tokenizer looks: nothing can be counted exactly.
  // (No other test of this program loads an encoding first.)
  ::setenv("VELTRIN_TIKTOKEN_DIR", "/nonexistent/veltrin-tiktoken", 1);
  // The table above rates the first pair compatible and the third not, yet both must get the same
  // estimator: a compatible name does not help without rank files.
  for (const auto& [provider, model] : {std::pair{"ccswitch", "gpt-4o"}, std::pair{"openai", "gpt-5"},
                                        std::pair{"ccswitch", "deepseek-chat"}, std::pair{"deepseek", "x"}}) {
    const auto estimator = choose_token_estimator(provider, model);
    ASSERT_NE(estimator, nullptr);
    EXPECT_EQ(estimator->name(), "conservative_utf8");
    EXPECT_FALSE(estimator->exact());
    EXPECT_EQ(estimator->count("中文abc"), 3);
  }
}
