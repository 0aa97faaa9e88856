// Many runs at once over HTTP: 200 mock runs, each followed by two live
// event streams. Checks that no stream loses or repeats an event, and reports
// the back end's CPU time per run and how long events take from being
// published to arriving at a client on loopback.

#include "common/clock.hpp"
#include "support/backend_process.hpp"

#include "bench_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

using namespace veltrin::testing;
using namespace veltrin::bench;
using nlohmann::json;

namespace {

// One live stream: raw bytes in, complete event blocks out.
struct Stream {
  std::string run_id;
  int fd = -1;
  std::string raw;       // chunked body bytes not yet decoded
  std::string decoded;   // event-stream text not yet split into blocks
  bool head_done = false;
  veltrin::Timestamp connected{};  // events published before this are replays, not live deliveries
  bool finished = false;
  long long last_id = 0;
  int events = 0;
  bool out_of_order = false;
};

void decode_chunks(Stream& s) {
  if (!s.head_done) {
    const std::size_t end = s.raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (s.raw.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::cerr << "stream refused: " << s.raw.substr(0, 200) << "\n";
      std::exit(1);
    }
    s.raw.erase(0, end + 4);
    s.head_done = true;
    s.connected = veltrin::utc_now();
  }
  for (;;) {
    const std::size_t size_end = s.raw.find("\r\n");
    if (size_end == std::string::npos) return;
    const std::size_t size = std::stoul(s.raw.substr(0, size_end), nullptr, 16);
    if (s.raw.size() < size_end + 2 + size + 2) return;
    s.decoded += s.raw.substr(size_end + 2, size);
    s.raw.erase(0, size_end + 2 + size + 2);
  }
}

}  // namespace

bool run_load(BackendProcess& backend, int run_count) {
  const double cpu_before = process_cpu_seconds(backend.pid());
  const auto started = std::chrono::steady_clock::now();
  // Runs are created on their own thread while this one reads the streams,
  // so a delivery is timed when it arrives, not when the client gets to it.
  std::mutex lock;
  std::vector<Stream> arrived;
  bool create_failed = false;
  std::thread creator([&] {
    HttpConnection connection(backend.port());
    for (int i = 0; i < run_count; ++i) {
      const auto answer = connection.request(
          "POST", "/api/runs", {{"X-Veltrin-Internal-Token", TOKEN}, {"Content-Type", "application/json"}},
          R"({"question":"我们团队应该如何安排下季度的工作重点？第 )" + std::to_string(i) + R"( 个"})");
      if (!answer || answer->status != 200) {
        std::lock_guard guard(lock);
        create_failed = true;
        return;
      }
      const std::string id = json::parse(answer->body)["id"];
      for (int copy = 0; copy < 2; ++copy) {
        Stream s;
        s.run_id = id;
        s.fd = connect_loopback(backend.port());
        const std::string request = "GET /api/runs/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n"
                                    "X-Veltrin-Internal-Token: " + TOKEN + "\r\n\r\n";
        ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::lock_guard guard(lock);
        arrived.push_back(std::move(s));
      }
    }
  });

  std::vector<Stream> streams;
  streams.reserve(static_cast<std::size_t>(run_count) * 2);
  std::vector<double> latencies_ms;
  const std::size_t total_streams = static_cast<std::size_t>(run_count) * 2;
  std::size_t finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::vector<pollfd> polls;
  char buffer[65536];
  while (finished < total_streams && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(lock);
      if (create_failed) break;
      for (Stream& s : arrived) streams.push_back(std::move(s));
      arrived.clear();
    }
    polls.resize(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) polls[i] = {streams[i].finished ? -1 : streams[i].fd, POLLIN, 0};
    if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      Stream& s = streams[i];
      const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        std::cerr << "stream closed early\n";
        return false;
      }
      const auto received = veltrin::utc_now();
      s.raw.append(buffer, static_cast<std::size_t>(n));
      decode_chunks(s);
      std::size_t end;
      while (!s.finished && (end = s.decoded.find("\n\n")) != std::string::npos) {
        const std::string block = s.decoded.substr(0, end);
        s.decoded.erase(0, end + 2);
        if (block.rfind("id: ", 0) != 0) continue;  // retry and keep-alive blocks
        const long long id = std::stoll(block.substr(4, block.find('\n') - 4));
        if (id <= s.last_id) s.out_of_order = true;
        s.last_id = id;
        ++s.events;
        const json event = json::parse(block.substr(block.find("data: ") + 6));
        const veltrin::Timestamp created = *veltrin::parse_iso(event["created_at"].get<std::string>());
        if (created >= s.connected) {
          latencies_ms.push_back(std::chrono::duration<double, std::milli>(received - created).count());
        }
        if (event["type"] == "awaiting_final_input") {
          s.finished = true;
          ::close(s.fd);
          ++finished;
        }
      }
    }
  }
  creator.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = process_cpu_seconds(backend.pid()) - cpu_before;

  if (create_failed || streams.size() != total_streams || latencies_ms.empty()) {
    std::cerr << "the load did not complete\n";
    return false;
  }
  int broken = 0;
  for (const Stream& s : streams) {
    if (!s.finished || s.out_of_order || s.events != 11) ++broken;
  }
  std::printf("%d runs, %zu streams: %d streams incomplete, out of order or with a wrong event count\n", run_count,
              streams.size(), broken);
  std::printf("wall time %.2f s; back-end CPU %.3f s in all, %.2f ms per run (mock pauses are waits, not CPU)\n",
              elapsed, cpu, 1000.0 * cpu / run_count);
  std::printf("live event delivery (created -> received on loopback): median %.2f ms, p99 %.2f ms over %zu deliveries\n",
              percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.99), latencies_ms.size());
  return broken == 0;
}

int main(int argc, char** argv) {
  std::string executable;
  int run_count = 200;
  int bursts = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--backend" && i + 1 < argc) executable = argv[++i];
    else if (arg == "--runs" && i + 1 < argc) run_count = std::stoi(argv[++i]);
    else if (arg == "--bursts" && i + 1 < argc) bursts = std::max(1, std::stoi(argv[++i]));
  }
  if (executable.empty()) {
    std::cerr << "usage: runs_bench --backend PATH [--runs N] [--bursts N]\n";
    return 2;
  }
  setenv("VELTRIN_BACKEND_EXE", executable.c_str(), 1);
  const auto dir = fresh_temp_dir("bench-runs");
  BackendProcess backend(dir, {{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}});
  if (!backend.serving()) {
    std::cerr << backend.output();
    return 1;
  }

  // The first burst also pays for the process growing into its working set
  // (heap, log and database pages); later ones show a back end that has run a while.
  bool ok = run_load(backend, 1);
  for (int burst = 1; burst <= bursts; ++burst) {
    if (bursts > 1) {
      std::printf("burst %d of %d%s:\n", burst, bursts, burst == 1 ? " (the first in this process)" : "");
    }
    ok = run_load(backend, run_count) && ok;
  }
  backend.terminate();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
