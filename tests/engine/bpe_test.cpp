/*
 * Compares token counts of the two shared encodings with a stored reference table, then checks
 * which estimator a provider and model lead to. The counting tests fetch an encoding through a
 * helper that records a failure when it is missing, and stop at their own null check before using
 * it. The estimator test asks for one estimator per case and looks at its name, its exactness and
 * its counts of very small texts.
 */
#include "engine/bpe_encoding.hpp"
#include "engine/token_estimator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrin::engine {
namespace {

// Joins whole copies of the bytes, so a multi-byte character stays intact; zero or negative times
// give an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct ReferenceCase {
  std::string text;
  std::int64_t cl100k;
  std::int64_t o200k;
};

// Counts of the reference encoder (the tiktoken package, encode_ordinary) for
// each text, taken when this table was written.
std::vector<ReferenceCase> reference_cases() {
  // Each entry holds the cl100k count first and the o200k count second. The repeated texts show
  // the ratios: 5000 letters "a" cost 625 tokens in both, eight letters a token, while 200 emoji
  // cost two tokens each in the first and one each in the second.
  return {
      {std::string(""), 0, 0},
      {std::string("hello world"), 2, 2},
      {std::string("我们团队应该如何安排下季度的工作重点？"), 20, 11},
      {std::string("先确认目标与约束，再根据各席已经公开的认同、反驳和用户补充选择可执行方案；对仍有分歧的部分保留验证步骤和回退条件。"), 62, 45},
      {std::string("Emoji 😀👍🏽 and family 👨\u200d👩\u200d👧\u200d👦 and flags 🇨🇳🇺🇸"), 41, 28},
      {std::string("def f(x):\n    return {\"a\": [1, 2, 3], 'b': x ** 2}  # comment\n\n\tif x >= 10_000: pass\n"), 40, 40},
      {std::string("int main() { std::vector<int> v{1,2,3}; for (auto& i : v) printf(\"%d\\n\", i); }"), 33, 33},
      {std::string("Mixed: English, 中文, 日本語のテキスト, 한국어, Русский текст, العربية, עברית, हिन्दी, ไทย"), 51, 28},
      {repeat("a", 5000), 625, 625},
      {repeat("中", 3000), 3000, 3000},
      {repeat(" ", 1000) + "x", 10, 10},
      {repeat("!!!!!!!!????????........", 50), 200, 150},
      {std::string("1234567890123456789 3.14159 -42 1e10 ０１２３"), 23, 22},
      {std::string("I'm sure you'll see they've done it. DON'T WE'LL He's"), 18, 13},
      {std::string("<|endoftext|> special <|fim_prefix|> text <|endofprompt|>"), 21, 22},
      {std::string("line one\r\nline two\n\n\n   indented\t\ttabs   \n"), 13, 13},
      {std::string("Ünïcödé àccents café naïve résumé Ωμέγα"), 22, 15},
      {std::string("https://example.com/path?query=1&x=2#frag user@example.com"), 18, 18},
      {std::string("\u3000全角空格\u3000和全角标点！＂＃＄％"), 20, 19},
      {std::string("\u200b zero width \u00a0 nbsp \u3000 ideographic"), 10, 8},
      {std::string("CamelCaseIdentifiersLikeThisOne and snake_case_names_here and SCREAMING_CASE"), 18, 16},
      {repeat("表态：部分认同。前文对目标和条件的拆分是必要起点，但还应补充反例、成本与失败后的回退方案，再决定优先级。", 20), 1080, 820},
      {repeat("🙂", 200), 400, 200},
      {repeat("\n", 300), 10, 20},
      {std::string("ab\u0301c e\u0308 ñ"), 8, 6},
  };
}

// The developer set-up installs the rank files; without them this program
// cannot check anything, which is a failure, not a reason to pass.
std::shared_ptr<const BpeEncoding> required(const char* name) {
  auto encoding = shared_bpe_encoding(name);
  // EXPECT_NE records the failure but lets the null pointer go back, so a caller has to assert on
  // it before the first use.
  EXPECT_NE(encoding, nullptr) << name << " not found under " << tiktoken_directory();
  return encoding;
}

TEST(BpeEncoding, CountsEqualTheReferenceEncoder) {
  const auto cl100k = required("cl100k_base");
  const auto o200k = required("o200k_base");
  ASSERT_TRUE(cl100k && o200k);
  // A different rank count points to the rank file itself as the cause of count mismatches further
  // down.
  EXPECT_EQ(cl100k->rank_count(), 100256u);
  EXPECT_EQ(o200k->rank_count(), 199998u);
  for (const ReferenceCase& c : reference_cases()) {
    EXPECT_EQ(cl100k->count(c.text), c.cl100k) << "cl100k_base: " << c.text.substr(0, 80);
    EXPECT_EQ(o200k->count(c.text), c.o200k) << "o200k_base: " << c.text.substr(0, 80);
  }
}

TEST(BpeEncoding, IllFormedTextIsCountedWithoutFailing) {
  const auto o200k = required("o200k_base");
  ASSERT_TRUE(o200k);
  // The bytes ff and fe cannot occur in UTF-8, and the last two bytes begin a three-byte character
  // that never ends.
  const std::string broken = std::string("abc") + "\xff\xfe" + "中文" + "\xe4\xb8";
  EXPECT_GT(o200k->count(broken), 3);
}

TEST(BpeEstimatorChoice, PicksTheModelsEncodingOrTheCompatibleOne) {
  struct Case {
    const char* provider;
    const char* model;
    const char* name;
    bool exact;
  };
  // The provider decides before the model: gpt-4o is exact under ccswitch but conservative under
  // deepseek. Spaces around a model name do not matter.
  const Case cases[] = {
      {"ccswitch", "gpt-4o", "bpe:o200k_base", true},
      {"openai", " gpt-4o-mini ", "bpe:o200k_base", true},
      {"openai", "gpt-4", "bpe:cl100k_base", true},
      {"openai", "gpt-4.1-mini", "bpe:o200k_base", true},
      {"openai", "some-future-model", "bpe:o200k_base_compatible", false},
      {"ccswitch", "deepseek-chat", "conservative_utf8", false},
      {"deepseek", "gpt-4o", "conservative_utf8", false},
  };
  for (const Case& c : cases) {
    const auto estimator = choose_token_estimator(c.provider, c.model);
    ASSERT_NE(estimator, nullptr);
    EXPECT_EQ(estimator->name(), c.name) << c.provider << " / " << c.model;
    EXPECT_EQ(estimator->exact(), c.exact) << c.model;
    // Empty text costs nothing, even where a margin is added and rounded up.
    EXPECT_EQ(estimator->count(""), 0);
  }
  // The compatible estimator adds a fifth and rounds up: 2 tokens count 3.
  EXPECT_EQ(choose_token_estimator("openai", "some-future-model")->count("hello world"), 3);
  // The exact estimator adds no margin: 2 is the count in the reference table.
  EXPECT_EQ(choose_token_estimator("openai", "gpt-4o")->count("hello world"), 2);
}

}  // namespace
}  // namespace veltrin::engine
