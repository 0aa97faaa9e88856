/*
 * Checks the built-in mock provider and the factory that turns a JSON profile into a backend.
 * Answers are first examined through mock_generation, a plain call with no waiting, and then
 * through generate, generate_live and list_models, which are coroutines that run_sync drives to
 * their end. The result of mock_generation doubles as the reference for the live path, whose
 * pieces must join up to the same text.
 */
#include "providers/backend_factory.hpp"
#include "providers/endpoint_validation.hpp"
#include "providers/mock_provider.hpp"
#include "common/utf8.hpp"
#include "service/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

using namespace veltrin::providers;

TEST(MockProvider, AnswerFollowsTheInstructionAlone) {
  struct Case {
    std::string system;
    std::string starts_with;
  };
  // The first row holds both the recorder phrase and the first-speaker phrase, so it also fixes
  // which of the two wins.
  const Case cases[] = {
      {"你是记录员。你是第一位发言者。", "最终答案："},
      {"你是第一位发言者。", "初步观点："},
      {"随后补充自己的新依据", "表态：部分认同。"},
  };
  for (const Case& c : cases) {
    // A search backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(mock_generation("", c.system).text.rfind(c.starts_with, 0), 0u) << c.system;
  }
}

TEST(MockProvider, TokenFiguresHaveFloors) {
  const Generation empty = mock_generation("", "x");
  EXPECT_EQ(empty.input_tokens, 20);
  EXPECT_EQ(empty.output_tokens, 35);
  // Characters, not bytes: 400 Chinese characters are 100 tokens.
  std::string prompt;
  // Each of these characters takes three bytes in UTF-8, so a count by bytes would give 300 tokens
  // instead of 100.
  for (int i = 0; i < 400; ++i) prompt += "问";
  EXPECT_EQ(mock_generation(prompt, "x").input_tokens, 100);
  EXPECT_EQ(empty.protocol, "mock");
  EXPECT_FALSE(empty.reasoning_effort_applied.has_value());
  EXPECT_TRUE(empty.attempts.empty());
}

TEST(MockProvider, PausesWithoutBlockingAndBuildsFromAnyMockProfile) {
  auto backend = build_backend(nlohmann::json{{"provider_type", "mock"}, {"base_url", "not checked"}});
  const auto started = std::chrono::steady_clock::now();
  const Generation generation = veltrin::testing::run_sync(backend->generate("p", "你是第一位发言者。", "m", 0.2));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(175));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
  EXPECT_EQ(generation.text.rfind("初步观点：", 0), 0u);
  EXPECT_EQ(veltrin::testing::run_sync(backend->list_models()), std::vector<std::string>{"veltrin-mock"});
}

TEST(BackendFactory, OtherTypesGetTheHttpClientWhoseAddressIsChecked) {
  nlohmann::json profile = {{"id", "custom"}, {"display_name", "自定义"}, {"provider_type", "openai_compatible"},
                            {"base_url", "http://127.0.0.1:8080/v1"}};
  // The returned owner is a temporary that lives until the end of this statement, long enough for
  // the cast.
  EXPECT_NE(dynamic_cast<OpenAICompatibleProvider*>(build_backend(profile).get()), nullptr);
  profile["base_url"] = "";
  EXPECT_THROW(build_backend(profile), EndpointRefused);
  // The key is read only for types that send one.
  int lookups = 0;
  BackendContext context;
  context.secret = [&](const ProviderProfile&) {
    ++lookups;
    return std::string("sk-x");
  };
  build_backend(nlohmann::json{{"provider_type", "mock"}}, context);
  EXPECT_EQ(lookups, 0);
  profile["base_url"] = "http://127.0.0.1:8080/v1";
  build_backend(profile, context);
  EXPECT_EQ(lookups, 1);
}

TEST(MockProvider, LiveOutputComesInShortPiecesAtASteadyPaceAndAddsUpToTheAnswer) {
  MockProvider mock;
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> pieces;
  std::vector<Clock::time_point> arrivals;
  const auto started = Clock::now();
  const Generation generation = veltrin::testing::run_sync(
      mock.generate_live("p", "你是第一位发言者。", "m", 0.2, [&](std::string_view text) {
        // Copied into a string at once, because a view owns nothing and need not stay valid after
        // the callback returns.
        pieces.emplace_back(text);
        arrivals.push_back(Clock::now());
      }));
  const Generation whole = mock_generation("p", "你是第一位发言者。");
  EXPECT_EQ(generation.text, whole.text);
  EXPECT_EQ(generation.input_tokens, whole.input_tokens);
  EXPECT_EQ(generation.output_tokens, whole.output_tokens);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_GE(veltrin::code_point_count(piece), 1u);
    EXPECT_LE(veltrin::code_point_count(piece), MOCK_PIECE_CODE_POINTS) << piece;
    joined += piece;
  }
  EXPECT_EQ(joined, whole.text);
  // With fewer pieces the loop below would hardly test the gaps between them.
  ASSERT_GE(pieces.size(), 3u);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    // The first gap runs from the start of the call, so a pause is expected before the first piece
    // too.
    const auto since = arrivals[i] - (i == 0 ? started : arrivals[i - 1]);
    EXPECT_GE(since, MOCK_PIECE_PAUSE - std::chrono::milliseconds(1)) << i;
  }
}
