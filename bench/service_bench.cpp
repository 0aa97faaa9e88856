// Measures the back end as a user's machine sees it: time from process start
// to the first answered health probe, resident memory when idle, and health
// answers per second over keep-alive connections from a loopback client.

#include "support/backend_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string backend;
  int start_runs = 15;
  int connections = 16;
  double seconds = 5.0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One loopback client thread driving many keep-alive connections, each with
// one request in flight.
double health_requests_per_second(int port, int connection_count, double seconds) {
  static const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n\r\n";
  struct Connection {
    int fd;
    std::string buffer;
  };
  std::vector<Connection> connections;
  std::vector<pollfd> polls;
  for (int i = 0; i < connection_count; ++i) {
    const int fd = connect_loopback(port);
    connections.push_back({fd, {}});
    polls.push_back({fd, POLLIN, 0});
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  long answered = 0;
  long failed = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  char chunk[65536];
  while (Clock::now() < end) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      Connection& c = connections[i];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed by server\n");
        std::exit(1);
      }
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t head_end = c.buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        const std::size_t length_at = c.buffer.find("Content-Length: ");
        const std::size_t length = std::strtoul(c.buffer.c_str() + length_at + 16, nullptr, 10);
        if (c.buffer.size() < head_end + 4 + length) break;
        if (c.buffer.compare(0, 12, "HTTP/1.1 200") != 0) ++failed;
        c.buffer.erase(0, head_end + 4 + length);
        ++answered;
        ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Connection& c : connections) ::close(c.fd);
  if (failed > 0) {
    std::fprintf(stderr, "%ld health answers were not 200\n", failed);
    std::exit(1);
  }
  return static_cast<double>(answered) / elapsed;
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
      {"VELTRIN_INTERNAL_API_TOKEN", "bench-token-0123456789abcdefghijklmnopqrstuvwxyz"}};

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
  const double rate = health_requests_per_second(backend.port(), options.connections, options.seconds);
  const long loaded_kib = resident_kib(backend.pid());
  backend.terminate();
  std::filesystem::remove_all(dir);

  std::printf("start to first health answer (fresh data dir): median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
              median(start_ms), *std::min_element(start_ms.begin(), start_ms.end()),
              *std::max_element(start_ms.begin(), start_ms.end()), options.start_runs);
  std::printf("resident memory: idle %.1f MiB, after load %.1f MiB\n", idle_kib / 1024.0, loaded_kib / 1024.0);
  std::printf("health over keep-alive: %.0f requests/s (%d connections, %.1f s, one server thread)\n", rate,
              options.connections, options.seconds);
  return 0;
}
