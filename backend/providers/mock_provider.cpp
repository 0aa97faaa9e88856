/*
 * Answers prompts with fixed Chinese texts picked by the system prompt, and supplies the base
 * class's default close and live generation. Both generating methods of the mock take their result
 * from mock_generation: generate waits once and returns it, while generate_live has it ready
 * first, hands the text out in timed pieces and returns the same whole. The waits are asynchronous
 * timers on the calling coroutine's executor.
 */
#include "providers/mock_provider.hpp"

#include "common/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace veltrin::providers {

namespace {

constexpr auto MOCK_PAUSE = std::chrono::milliseconds(180);

constexpr std::string_view SYNTHESIS_TEXT =
    "最终答案：先确认目标与约束，再根据各席已经公开的认同、反驳和用户补充选择可执行方案；对仍有分歧的部分保留验证步骤和回退条件。";
constexpr std::string_view FIRST_SPEAKER_TEXT =
    "初步观点：先明确问题的目标、已知条件和决策标准，再比较方案；这能让后续反驳落到具体依据上。";
constexpr std::string_view PARTIAL_AGREEMENT_TEXT =
    "表态：部分认同。前文对目标和条件的拆分是必要起点，但还应补充反例、成本与失败后的回退方案，再决定优先级。";

}  // namespace

boost::asio::awaitable<void> ModelBackend::aclose() { co_return; }

// Fallback for a backend without live output: the sink is never called, so the text arrives only
// in the returned Generation.
boost::asio::awaitable<Generation> ModelBackend::generate_live(std::string prompt, std::string system,
                                                               std::string model, double temperature, TextSink) {
  co_return co_await generate(std::move(prompt), std::move(system), std::move(model), temperature);
}

Generation mock_generation(std::string_view prompt, std::string_view system) {
  std::string_view text = PARTIAL_AGREEMENT_TEXT;
  // This test comes first, so a system prompt holding both markers gets the synthesis text; with
  // neither, the partial agreement stands.
  if (system.find("记录员") != std::string_view::npos) {
    text = SYNTHESIS_TEXT;
  } else if (system.find("第一位发言者") != std::string_view::npos) {
    text = FIRST_SPEAKER_TEXT;
  }
  Generation generation;
  generation.text = std::string(text);
  // One token per four code points, at least 20: 200 code points give 50, while 40 give 10, raised
  // to 20.
  generation.input_tokens = std::max<long long>(20, static_cast<long long>(code_point_count(prompt)) / 4);
  generation.output_tokens = std::max<long long>(35, static_cast<long long>(code_point_count(text)) / 4);
  return generation;
}

boost::asio::awaitable<HealthReport> MockProvider::health_check() {
  co_return HealthReport{"connected", "mock", {std::string(MOCK_MODEL)}, std::nullopt};
}

boost::asio::awaitable<std::vector<std::string>> MockProvider::list_models() {
  co_return std::vector<std::string>{std::string(MOCK_MODEL)};
}

boost::asio::awaitable<Generation> MockProvider::generate(std::string prompt, std::string system, std::string,
                                                          double) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, MOCK_PAUSE);
  co_await pause.async_wait(boost::asio::use_awaitable);
  co_return mock_generation(prompt, system);
}

}  // namespace veltrin::providers

namespace veltrin::providers {

boost::asio::awaitable<Generation> MockProvider::generate_live(std::string prompt, std::string system, std::string,
                                                               double, TextSink on_text) {
  Generation generation = mock_generation(prompt, system);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  std::string_view rest = generation.text;
  while (!rest.empty()) {
    pause.expires_after(MOCK_PIECE_PAUSE);
    co_await pause.async_wait(boost::asio::use_awaitable);
    // A piece ends on a character boundary: the start of the next code point.
    std::size_t end = 0;
    // Each pass takes one lead byte plus its continuation bytes (10xxxxxx), so a three-byte
    // character moves end by 3. MOCK_PIECE_CODE_POINTS must be above zero, or end stays 0 and the
    // outer loop never finishes.
    for (std::size_t points = 0; end < rest.size() && points < MOCK_PIECE_CODE_POINTS; ++points) {
      ++end;
      while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
    }
    // Without a sink the pauses still run and the full result is returned.
    if (on_text) on_text(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  co_return generation;
}

}  // namespace veltrin::providers
