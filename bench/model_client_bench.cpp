// The model client's own cost per call against a fake service on loopback,
// next to a bare blocking HTTP exchange with the same service (the
// difference is the client's overhead); a model listing of 8 MiB read by the
// client and by the service's model route, with the longest time the event
// loop was held meanwhile; and the BPE encoder's speed and load time.

#include "common/worker_pool.hpp"
#include "engine/bpe_encoding.hpp"
#include "providers/openai_compatible_provider.hpp"
#include "support/backend_process.hpp"
#include "support/fake_openai_peer.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin;

namespace {

// Points the client at the fake service's own address, so the peer has to exist before the profile
// is made.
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
  // Built once outside the loop, so iterations share the provider and its connection; building it
  // inside would add set-up and connecting to each call.
  providers::OpenAICompatibleProvider provider(peer_profile(peer), "sk-bench");
  for (auto _ : state) {
    bool done = false;
    boost::asio::co_spawn(io, provider.generate("问题", "系统", "fake-model"), [&](std::exception_ptr error, auto) {
      // A failed call throws out of io.run() and ends the program, so it cannot pass for a fast
      // iteration.
      if (error) std::rethrow_exception(error);
      done = true;
    });
    // run() leaves the context stopped once it has no work left. Without restart() the next run()
    // would return at once and the spawned call would never execute.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done);
  }
}
// Five repetitions, of which only the aggregates such as mean, median and deviation are printed.
BENCHMARK(BM_ClientChatCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same exchange with a bare blocking socket: what the service and the
// loopback cost without our client.
void BM_BareChatExchange(benchmark::State& state) {
  testing::FakeOpenAiPeer peer;
  testing::HttpConnection connection(peer.port());
  // The same texts and model as in the client benchmark, written out beforehand so that no JSON
  // building falls into the timing.
  const std::string body =
      R"({"model":"fake-model","messages":[{"role":"system","content":"系统"},{"role":"user","content":"问题"}],"temperature":0.2})";
  for (auto _ : state) {
    auto answer = connection.request("POST", "/v1/chat/completions",
                                     {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}}, body);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_BareChatExchange)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A listing of `bytes` at most, in the form services answer: objects with
// an id and a few fields, some ids repeated.
std::string model_listing(std::size_t bytes) {
  std::string body = R"({"object":"list","data":[)";
  const std::string tail = "]}";
  for (std::size_t i = 0;; ++i) {
    // Entry 6 takes id 3, entry 13 takes id 10, and so on, so 14 entries hold 12 different ids.
    const std::size_t n = i % 7 == 6 ? i - 3 : i;  // every seventh entry repeats an earlier id
    const std::string item = std::string(i == 0 ? "" : ",") + R"({"id":"vendor/model-)" + std::to_string(n) +
                             R"(","object":"model","created":1700000000,"owned_by":"vendor"})";
    // The only way out of the loop. The closing tail is counted before an entry is added, so an
    // added entry cannot push the result over the limit; if not even one fits, the data list stays
    // empty.
    if (body.size() + item.size() + tail.size() > bytes) break;
    body += item;
  }
  return body + tail;
}

constexpr std::size_t LISTING_BYTES = 8 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Ticks every millisecond until `done`, keeping the longest time the loop
// made a tick wait beyond its time.
boost::asio::awaitable<void> watch_loop(const bool& done, Clock::duration& longest) {
  // Both parameters are references held across suspensions, so the caller's variables must outlive
  // this coroutine.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done) {
    // Counted from the present and not from the previous due time, so one long stall is not
    // charged again to the ticks after it.
    const auto due = Clock::now() + std::chrono::milliseconds(1);
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // A tick due at 1 ms that runs at 9 ms records 8 ms. Ordinary timer lateness is included, so
    // an idle loop does not read exactly zero.
    longest = std::max(longest, Clock::now() - due);
  }
}

// list_models on an 8 MiB listing: the whole call, and the loop's longest stall.
void BM_ClientListsAn8MiBCatalog(benchmark::State& state) {
  testing::FakeOpenAiPeer peer;
  const std::string listing = model_listing(LISTING_BYTES);
  peer.set_default("/v1/models", testing::PeerReply::json(200, listing));
  // Declared before the provider, which gets a pointer to it through the settings, and therefore
  // destroyed after it.
  WorkerPool workers(1);
  providers::ClientSettings settings;
  settings.workers = &workers;
  boost::asio::io_context io;
  providers::OpenAICompatibleProvider provider(peer_profile(peer), "sk-bench", settings);
  // Not reset between iterations: the counter reports the worst stall of all of them.
  Clock::duration longest{};
  std::size_t names = 0;
  for (auto _ : state) {
    bool done = false;
    boost::asio::co_spawn(io, provider.list_models(), [&](std::exception_ptr error, std::vector<std::string> listed) {
      if (error) std::rethrow_exception(error);
      names = listed.size();
      done = true;
    });
    // Shares the loop with the listing. io.run() returns only when both have ended, so an
    // iteration also contains the watcher's last tick, about a millisecond.
    boost::asio::co_spawn(io, watch_loop(done, longest), boost::asio::detached);
    io.restart();
    io.run();
  }
  state.counters["listing_MiB"] = static_cast<double>(listing.size()) / (1024.0 * 1024.0);
  state.counters["names_kept"] = static_cast<double>(names);
  state.counters["loop_held_max_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_ClientListsAn8MiBCatalog)->Unit(benchmark::kMillisecond)->Iterations(10);

// GET /api/providers/{id}/models of the real service on an 8 MiB listing,
// while another client asks /api/health without pause: the route's time and
// the slowest health answer meanwhile.
void BM_ServiceListsAn8MiBCatalog(benchmark::State& state) {
  // main sets this variable from --backend. SkipWithError only marks the benchmark as failed and
  // does not leave the function, so each such check before the loop returns by itself.
  if (std::getenv("VELTRIN_BACKEND_EXE") == nullptr) {
    state.SkipWithError("no --backend given");
    return;
  }
  const std::string token = "bench-models-token-0123456789abcdefghijklmnopqrstuvwxyz";
  testing::FakeOpenAiPeer peer;
  const std::string listing = model_listing(LISTING_BYTES);
  peer.set_default("/v1/models", testing::PeerReply::json(200, listing));
  const auto data_dir = testing::fresh_temp_dir("bench-models");
  // The database path lies in the fresh directory, where this benchmark creates no such file, so
  // the result does not depend on one elsewhere on the machine.
  testing::BackendProcess backend(data_dir, {{"VELTRIN_INTERNAL_API_TOKEN", token},
                                             {"CCSWITCH_DB_PATH", (data_dir / "none.db").string()}});
  if (!backend.serving()) {
    state.SkipWithError("the back end did not start");
    return;
  }
  const std::vector<std::pair<std::string, std::string>> headers{{"X-Veltrin-Internal-Token", token},
                                                                  {"Content-Type", "application/json"}};
  const nlohmann::json create = {{"display_name", "bench"},
                                 {"provider_type", "openai_compatible"},
                                 {"protocol_mode", "chat_completions"},
                                 {"base_url", peer.base_url()},
                                 {"default_model", "fake-model"}};
  testing::HttpConnection admin(backend.port());
  const auto created = admin.request("POST", "/api/providers", headers, create.dump());
  if (!created || created->status != 200) {
    state.SkipWithError("could not create the provider");
    return;
  }
  // The id comes from the service's answer, so the provider has to be created before the route can
  // be named.
  const std::string target = "/api/providers/" + nlohmann::json::parse(created->body)["id"].get<std::string>() + "/models";
  // A plain double is enough although the health thread writes it: the main thread reads it only
  // after joining that thread.
  double slowest_health_ms = 0;
  double route_ms_max = 0;
  std::size_t names = 0;
  for (auto _ : state) {
    std::atomic<bool> listed = false;
    std::thread health([&] {
      testing::HttpConnection connection(backend.port());
      while (!listed) {
        const auto started = Clock::now();
        const auto answer = connection.request("GET", "/api/health");
        // A lost connection ends the probing for this iteration without failing the benchmark.
        if (!answer) break;
        slowest_health_ms =
            std::max(slowest_health_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      }
    });
    // Covers connecting, the request and reading the answer. The benchmark's own time is wider, as
    // it also holds starting and joining the health thread and parsing the body.
    const auto started = Clock::now();
    testing::HttpConnection connection(backend.port());
    const auto answer = connection.request("GET", target, headers);
    route_ms_max = std::max(route_ms_max, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    // Must come before join(), because the health thread loops until it sees this. The join in
    // turn comes before the check that may break, since a joinable thread must not be destroyed.
    listed = true;
    health.join();
    if (!answer || answer->status != 200) {
      state.SkipWithError("the model route failed");
      break;
    }
    names = nlohmann::json::parse(answer->body)["models"].size();
  }
  state.counters["names_kept"] = static_cast<double>(names);
  state.counters["route_max_ms"] = route_ms_max;
  state.counters["health_max_ms"] = slowest_health_ms;
  // The back end is stopped before its data directory is deleted from under it.
  backend.terminate();
  std::filesystem::remove_all(data_dir);
}
BENCHMARK(BM_ServiceListsAn8MiBCatalog)->Unit(benchmark::kMillisecond)->Iterations(10);

// Appends whole sentences, so no UTF-8 character is cut and the text may run past the requested
// size by less than one sentence.
std::string chinese_text(std::size_t bytes) {
  const std::string sentence =
      "表态：部分认同。前文对目标和条件的拆分是必要起点，但还应补充反例、成本与失败后的回退方案，再决定优先级。"
      "我们团队应该如何安排下季度的工作重点？先确认目标与约束，再比较方案。";
  std::string text;
  while (text.size() < bytes) text += sentence;
  return text;
}

void BM_BpeCountChinese(benchmark::State& state) {
  // The shared encoding is fetched before the loop, so its loading stays out of the counting time.
  const auto encoding = engine::shared_bpe_encoding(state.range(0) == 0 ? "o200k_base" : "cl100k_base");
  if (!encoding) {
    state.SkipWithError("rank files missing");
    return;
  }
  const std::string text = chinese_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(encoding->count(text));
  // Uses the text's real length, not the requested 1 MiB, to turn iterations into bytes per
  // second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(encoding->name());
}
BENCHMARK(BM_BpeCountChinese)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BpeLoadRankFile(benchmark::State& state) {
  const std::string name = state.range(0) == 0 ? "o200k_base" : "cl100k_base";
  const auto file = engine::tiktoken_directory() / "encoders" / (name + ".json");
  // Calls load directly instead of taking the shared encoding, so each iteration loads the rank
  // file again.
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

// Strips --backend before the benchmark library sees the arguments, because it would be reported
// as unrecognized. Its path goes into the environment, where the service benchmark looks for it.
int main(int argc, char** argv) {
  // --backend PATH: the executable the service benchmark starts.
  std::vector<char*> rest;
  // Starts at 0 so that the program name stays first in rest, where Initialize expects it.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--backend") == 0 && i + 1 < argc) {
      setenv("VELTRIN_BACKEND_EXE", argv[++i], 1);
      continue;
    }
    rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  // Removes the flags it knows and lowers count to match, so whatever the next check still finds
  // is a mistyped or unknown argument.
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
