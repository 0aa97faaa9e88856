// Measures the back end as a user's machine sees it: time from process start
// to the first answered health probe, resident memory when idle, and health
// answers per second over keep-alive connections from a loopback client.

#include "support/backend_process.hpp"

#include "bench_load.hpp"

#include <algorithm>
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

struct Options {
  std::string backend;
  int start_runs = 15;
  int connections = 16;
  double seconds = 5.0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--backend") options.backend = next();
    else if (arg == "--start-runs") options.start_runs = std::stoi(next());
    else if (arg == "--connections") options.connections = std::stoi(next());
    else if (arg == "--seconds") options.seconds = std::stod(next());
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
  const long loaded_kib = resident_kib(backend.pid());
  backend.terminate();
  std::filesystem::remove_all(dir);

  std::printf("start to first health answer (fresh data dir): median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
              median(start_ms), *std::min_element(start_ms.begin(), start_ms.end()),
              *std::max_element(start_ms.begin(), start_ms.end()), options.start_runs);
  std::printf("resident memory: idle %.1f MiB, after load %.1f MiB\n", idle_kib / 1024.0, loaded_kib / 1024.0);
  std::printf("health over keep-alive: %.0f requests/s (%d connections, %.1f s, one server thread)\n", health.rate,
              options.connections, options.seconds);
  return 0;
}
