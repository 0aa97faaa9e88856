// The model client's own cost per call against a fake service on loopback,
// next to a bare blocking HTTP exchange with the same service (the
// difference is the client's overhead), and the BPE encoder's speed and
// load time.

#include "engine/bpe_encoding.hpp"
#include "providers/openai_compatible_provider.hpp"
#include "support/backend_process.hpp"
#include "support/fake_openai_peer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

using namespace veltrin;

namespace {

providers::ProviderProfile peer_profile(const testing::FakeOpenAiPeer& peer) {
  providers::ProviderProfile profile;
  profile.id = "bench";
  profile.display_name = "bench";
  profile.provider_type = providers::ProviderType::openai_compatible;
  profile.protocol_mode = providers::ProtocolMode::chat_completions;
  profile.base_url = peer.base_url();
  profile.timeout_seconds = 10;
  return profile;
}

// One generate call per iteration through the client, kept-alive connection.
void BM_ClientChatCall(benchmark::State& state) {
  testing::FakeOpenAiPeer peer;
  boost::asio::io_context io;
  providers::OpenAICompatibleProvider provider(peer_profile(peer), "sk-bench");
  for (auto _ : state) {
    bool done = false;
    boost::asio::co_spawn(io, provider.generate("问题", "系统", "fake-model"), [&](std::exception_ptr error, auto) {
      if (error) std::rethrow_exception(error);
      done = true;
    });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_ClientChatCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same exchange with a bare blocking socket: what the service and the
// loopback cost without our client.
void BM_BareChatExchange(benchmark::State& state) {
  testing::FakeOpenAiPeer peer;
  testing::HttpConnection connection(peer.port());
  const std::string body =
      R"({"model":"fake-model","messages":[{"role":"system","content":"系统"},{"role":"user","content":"问题"}],"temperature":0.2})";
  for (auto _ : state) {
    auto answer = connection.request("POST", "/v1/chat/completions",
                                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}}, body);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_BareChatExchange)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::string chinese_text(std::size_t bytes) {
  const std::string sentence =
      "表态：部分认同。前文对目标和条件的拆分是必要起点，但还应补充反例、成本与失败后的回退方案，再决定优先级。"
      "我们团队应该如何安排下季度的工作重点？先确认目标与约束，再比较方案。";
  std::string text;
  while (text.size() < bytes) text += sentence;
  return text;
}

void BM_BpeCountChinese(benchmark::State& state) {
  const auto encoding = engine::shared_bpe_encoding(state.range(0) == 0 ? "o200k_base" : "cl100k_base");
  if (!encoding) {
    state.SkipWithError("rank files missing");
    return;
  }
  const std::string text = chinese_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(encoding->count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(encoding->name());
}
BENCHMARK(BM_BpeCountChinese)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BpeLoadRankFile(benchmark::State& state) {
  const std::string name = state.range(0) == 0 ? "o200k_base" : "cl100k_base";
  const auto file = engine::tiktoken_directory() / "encoders" / (name + ".json");
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(engine::BpeEncoding::load(file, name));
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
  state.SetLabel(name);
}
BENCHMARK(BM_BpeLoadRankFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
