// Measures the back end as a user's machine sees it: time from process start
// to the first answered health probe, resident memory when idle, and health
// answers per second over keep-alive connections from a loopback client, and
// how long a body of undeclared keys under the size limit holds the loop.

#include "support/backend_process.hpp"

#include "bench_load.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin::testing;
using namespace veltrin::bench;

namespace {

// Starts the back end several times on new directories to time its start, then keeps one more
// process for the memory, load and refused-body measurements. The order matters there: idle memory
// is read after a short warm-up, loaded memory after the load but before the large bodies, and the
// process ends before its directory is removed. Results are printed only at the end, so a failed
// start, a bad health answer under load or a wrong refusal exits with 1 and no report.
struct Options {
  std::string backend;
  int start_runs = 15;
  int connections = 16;
  double seconds = 5.0;
  int hostile_bodies = 10;
};

// Needs at least one value. An even count gives the upper of the two middle values rather than
// their mean: 4 values give index 2, the third smallest, while the default 15 starts give index 7,
// the eighth.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct HostileBodyResult {
  std::size_t keys = 0;
  std::size_t bytes = 0;
  double median_ms = 0;
  double max_ms = 0;
  double slowest_health_ms = 0;
  // Counts requests with no answer as well as those with a status other than 422.
  int wrong_answers = 0;
};

// Bodies just under the 1 MiB limit, one undeclared key after another, sent
// to a route whose record refuses undeclared keys, while another connection
// asks for /api/health without pause: how long the refusal takes and how
// long the loop was kept from others meanwhile.
HostileBodyResult hostile_bodies(int port, int count) {
  HostileBodyResult result;
  std::string body = R"({"reason":"换个角度再看")";
  while (true) {
    // The number is the count of keys so far, so no name repeats, and the leading comma is valid
    // because the body already opens with the reason member. A member grows from 7 bytes for k0 to
    // 11 for k10000, which makes roughly 96,000 keys in all.
    const std::string member = ",\"k" + std::to_string(result.keys) + "\":0";
    // The extra 1 keeps room for the closing brace, so the finished body is at most 1,048,575
    // bytes, one below the limit.
    if (body.size() + member.size() + 1 >= (1u << 20)) break;
    body += member;
    ++result.keys;
  }
  body += '}';
  result.bytes = body.size();

  std::atomic<bool> done = false;
  // Only the prober writes this, so comparing and then storing in two steps loses no update.
  std::atomic<double> slowest = 0;
  std::thread prober([&] {
    HttpConnection probe(port);
    while (!done) {
      const auto started = Clock::now();
      const auto answer = probe.request("GET", "/api/health");
      if (!answer || answer->status != 200) return;
      const double ms = ms_since(started);
      if (ms > slowest) slowest = ms;
    }
  });
  std::vector<double> times;
  HttpConnection connection(port);
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    // This program creates no run, so the path names none; the expected 422 has to come from the
    // body and not from looking up the run.
    const auto answer = connection.request(
        "POST", "/api/runs/some-run/fork", {{"X-Veltrin-Internal-Token", TOKEN}, {"Content-Type", "application/json"}},
        body);
    // Timed before the status is checked, so wrong answers enter the times too; main drops the
    // whole result if there was one.
    times.push_back(ms_since(started));
    if (!answer || answer->status != 422) ++result.wrong_answers;
  }
  done = true;
  // Joining first lets a probe that was held up by the last body finish and count towards the
  // slowest time.
  prober.join();
  result.max_ms = *std::max_element(times.begin(), times.end());
  result.median_ms = median(times);
  result.slowest_health_ms = slowest;
  return result;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i past the value so that the loop does not read it as a flag. A flag at the very end
    // yields an empty string, which for --backend leads to the usage message.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--backend") options.backend = next();
    else if (arg == "--start-runs") options.start_runs = std::stoi(next());
    else if (arg == "--connections") options.connections = std::stoi(next());
    else if (arg == "--seconds") options.seconds = std::stod(next());
    else if (arg == "--hostile-bodies") options.hostile_bodies = std::stoi(next());
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.backend.empty()) {
    std::cerr << "usage: service_bench --backend PATH [--start-runs N] [--connections N] [--seconds S]\n";
    return 2;
  }
  setenv("VELTRIN_BACKEND_EXE", options.backend.c_str(), 1);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VELTRIN_INTERNAL_API_TOKEN", TOKEN}};

  std::vector<double> start_ms;
  for (int run = 0; run < options.start_runs; ++run) {
    const auto dir = fresh_temp_dir("bench-start");
    // The clock covers launching the process, connecting and the first answer, but neither making
    // the directory nor shutting down.
    const auto started = Clock::now();
    BackendProcess backend(dir, env);
    if (!backend.serving()) {
      std::cerr << "back end did not start:\n" << backend.output();
      return 1;
    }
    HttpConnection connection(backend.port());
    const auto answer = connection.request("GET", "/api/health");
    if (!answer || answer->status != 200) return 1;
    start_ms.push_back(ms_since(started));
    backend.terminate();
    std::filesystem::remove_all(dir);
  }

  const auto dir = fresh_temp_dir("bench-load");
  BackendProcess backend(dir, env);
  if (!backend.serving()) return 1;
  {
    HttpConnection warm(backend.port());
    // Lets the process make its first-request allocations before the idle reading, so that they
    // are not taken for growth under load. The block closes this connection before the pause.
    for (int i = 0; i < 100; ++i) warm.request("GET", "/api/health");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle_kib = resident_kib(backend.pid());
  const LoadResult health = drive(backend.pid(), backend.port(), {"/api/health"}, false, options.connections,
                                  options.seconds);
  if (health.failed > 0) {
    std::fprintf(stderr, "%ld health answers were not 200\n", health.failed);
    return 1;
  }
  // Read before the large bodies are sent, so the figure reflects the health load alone.
  const long loaded_kib = resident_kib(backend.pid());
  const HostileBodyResult hostile = hostile_bodies(backend.port(), options.hostile_bodies);
  if (hostile.wrong_answers > 0) {
    std::fprintf(stderr, "%d bodies of undeclared keys were not answered 422\n", hostile.wrong_answers);
    return 1;
  }
  backend.terminate();
  std::filesystem::remove_all(dir);

  std::printf("start to first health answer (fresh data dir): median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
              median(start_ms), *std::min_element(start_ms.begin(), start_ms.end()),
              *std::max_element(start_ms.begin(), start_ms.end()), options.start_runs);
  std::printf("resident memory: idle %.1f MiB, after load %.1f MiB\n", idle_kib / 1024.0, loaded_kib / 1024.0);
  std::printf("health over keep-alive: %.0f requests/s (%d connections, %.1f s, one server thread)\n", health.rate,
              options.connections, options.seconds);
  // The two targets are only printed for comparison; missing them does not change the exit status.
  std::printf("body of %zu undeclared keys (%.2f MiB) to a strict record: 422 in median %.1f ms, max %.1f ms over %d"
              " (target 200 ms); slowest health answer meanwhile %.1f ms (target 50 ms)\n",
              hostile.keys, hostile.bytes / 1048576.0, hostile.median_ms, hostile.max_ms, options.hostile_bodies,
              hostile.slowest_health_ms);
  return 0;
}
