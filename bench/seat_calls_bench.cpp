// Fifty runs whose seats call a (slow) OpenAI-compatible service at once,
// while a client keeps asking /api/health: the health answers must not wait
// behind the seat calls. Reports health latency percentiles and how long the
// runs took to reach the user's turn.

#include "support/backend_process.hpp"
#include "support/fake_openai_peer.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace veltrin::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the slow service with a fake peer object, starts the back end once and drops it,
// writes a provider profile into its database, then starts it again on the same directory. One
// thread times health requests while main creates the runs and polls them until none is queued or
// running, or until two minutes have gone. Only that thread fills the latency list, so main sets
// the stop flag and joins it before reading the figures.
const std::string TOKEN = "bench-seat-token-0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int RUNS = 50;

// Writes straight into the database file and creates no table itself, so provider_profiles must
// already exist when this is called.
void seed_provider(const std::filesystem::path& data_dir, const std::string& base_url) {
  sqlite3* db = nullptr;
  sqlite3_open((data_dir / "veltrin.sqlite3").c_str(), &db);
  const json profile = {{"id", "fakepeer"},
                        {"display_name", "测试服务"},
                        {"provider_type", "openai_compatible"},
                        {"protocol_mode", "chat_completions"},
                        {"base_url", base_url},
                        {"default_model", "fake-model"},
                        {"timeout_seconds", 30}};
  // The id stands both in its own column and inside the JSON payload, and the runs created in main
  // ask for the same fakepeer.
  const std::string sql = "INSERT OR REPLACE INTO provider_profiles (id, payload) VALUES ('fakepeer', '" +
                          profile.dump() + "')";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string executable;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--backend") executable = argv[i + 1];
  }
  // Without the flag, a value already set in the environment stays in force.
  if (!executable.empty()) setenv("VELTRIN_BACKEND_EXE", executable.c_str(), 1);

  FakeOpenAiPeer peer;
  // The extra pair of braces around message makes choices an array holding one object, while usage
  // becomes a plain object.
  PeerReply slow = PeerReply::json(
      200, json{{"choices", {{{"message", {{"content", FAKE_PEER_TEXT}}}}}}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}.dump());
  slow.delay = std::chrono::milliseconds(300);
  peer.set_default("/v1/chat/completions", slow);

  const auto data_dir = fresh_temp_dir("seat-calls-bench");
  const std::vector<std::pair<std::string, std::string>> env{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}};
  { BackendProcess first(data_dir, env); }
  // Has to fall between the two back end processes: the first has ended, so the second starts with
  // the profile already in place.
  seed_provider(data_dir, peer.base_url());
  BackendProcess backend(data_dir, env);
  if (!backend.serving()) {
    std::fprintf(stderr, "backend did not start\n%s\n", backend.output().c_str());
    return 1;
  }
  const std::vector<std::pair<std::string, std::string>> auth{{"X-Veltrin-Internal-Token", TOKEN},
                                                              {"Content-Type", "application/json"}};

  std::atomic<bool> done{false};
  std::vector<double> health_ms;
  std::thread prober([&] {
    HttpConnection connection(backend.port());
    // The flag is read only between probes, so a join waits for the request in progress and the 2
    // ms pause.
    while (!done) {
      const auto started = Clock::now();
      connection.request("GET", "/api/health");
      health_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // Starts before the first POST, so the reported time includes creating all the runs one after
  // another.
  const auto started = Clock::now();
  std::vector<std::string> run_ids;
  {
    HttpConnection connection(backend.port());
    for (int i = 0; i < RUNS; ++i) {
      const auto answer = connection.request(
          "POST", "/api/runs", auth, R"({"question":"我们团队应该如何安排下季度的工作重点？","provider_id":"fakepeer"})");
      if (!answer || answer->status != 200) {
        std::fprintf(stderr, "run creation failed\n");
        // Destroying a thread that is still joinable ends the program through std::terminate, so
        // the prober is stopped and joined before this early return.
        done = true;
        prober.join();
        return 1;
      }
      run_ids.push_back(json::parse(answer->body)["id"]);
    }
  }
  int waiting = RUNS;
  {
    HttpConnection connection(backend.port());
    // Each pass counts again from zero. The 120 s cap is checked only between passes, so a pass
    // already begun finishes first.
    while (waiting > 0 && Clock::now() - started < std::chrono::seconds(120)) {
      waiting = 0;
      for (const std::string& id : run_ids) {
        const auto answer = connection.request("GET", "/api/runs/" + id, {{"X-Veltrin-Internal-Token", TOKEN}});
        // With exceptions turned off, a malformed body parses to a discarded value, which is not
        // an object and so counts as still waiting.
        const json run = json::parse(answer ? answer->body : "{}", nullptr, false);
        if (!run.is_object() || run.value("status", "") == "queued" || run.value("status", "") == "running") ++waiting;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  prober.join();
  std::printf("seat calls: %d runs x 4 seats against a service answering in 300 ms\n", RUNS);
  // The sequential figure is 50 runs x 4 seats x 0.3 s = 60.0 s; the 0.3 must follow the peer's
  // delay if that changes.
  std::printf("  runs at the user's turn: %d of %d after %.2f s (sequential would take %.1f s)\n", RUNS - waiting, RUNS,
              seconds, RUNS * 4 * 0.3);
  std::printf("  upstream calls: %zu\n", peer.request_count("/v1/chat/completions"));
  std::printf("  /api/health while they ran: %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              health_ms.size(), percentile(health_ms, 0.5), percentile(health_ms, 0.99),
              percentile(health_ms, 1.0));
  backend.terminate();
  std::filesystem::remove_all(data_dir);
  return waiting == 0 ? 0 : 1;
}
