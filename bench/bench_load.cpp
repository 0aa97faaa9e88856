/*
 * Measures a running back end from outside, reading its CPU time and memory from /proc and loading
 * it with HTTP requests over loopback. The load loop sends a request on each connection, polls for
 * answers, and sends the next request only when the previous answer is complete, so the number of
 * connections sets the concurrency. CPU time is read before and after the load, and the latencies
 * gathered on the way are reduced to percentiles at the end.
 */
#include "bench_load.hpp"

#include "support/backend_process.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace veltrin::bench {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The index is rounded down, with no interpolation: for 10 values, p = 0.99 gives 8.91 and picks
// index 8, the second largest.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double process_cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one, at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Both are in clock ticks: 150 + 50 ticks at 100 a second make 2 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the 6 characters of "VmRSS:"; strtol skips the blanks and stops at
    // the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

LoadResult drive(int pid, int port, const std::vector<std::string>& targets, bool with_token, int connection_count,
                 double seconds) {
  // Read before connecting, so the cost of accepting the connections counts too.
  const double cpu_before = process_cpu_seconds(pid);
  std::vector<std::string> requests;
  for (const std::string& target : targets) {
    requests.push_back("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n" +
                       (with_token ? "X-Veltrin-Internal-Token: " + TOKEN + "\r\n" : "") + "\r\n");
  }
  std::size_t next_request = 0;
  // One counter serves all connections, so targets rotate over the whole load. `targets` must not
  // be empty, or the remainder would divide by zero.
  const auto request_to_send = [&]() -> const std::string& { return requests[next_request++ % requests.size()]; };
  struct Connection {
    int fd;
    std::string buffer;
    Clock::time_point sent;
  };
  std::vector<Connection> connections;
  std::vector<pollfd> polls;
  for (int i = 0; i < connection_count; ++i) {
    const int fd = testing::connect_loopback(port);
    connections.push_back({fd, {}, Clock::now()});
    polls.push_back({fd, POLLIN, 0});
    const std::string& request = request_to_send();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  LoadResult result;
  std::vector<double> latencies;
  long answered = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<char> chunk(1 << 20);
  while (Clock::now() < end) {
    // The 100 ms limit lets the loop notice the end time even when no answer comes.
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      Connection& c = connections[i];
      const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection closed by server\n");
        std::exit(1);
      }
      c.buffer.append(chunk.data(), static_cast<std::size_t>(n));
      // An answer may arrive over several reads, so the buffer is kept until it holds a whole one.
      for (;;) {
        const std::size_t head_end = c.buffer.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        const std::size_t length_at = c.buffer.find("Content-Length: ");
        const std::size_t length = std::strtoul(c.buffer.c_str() + length_at + 16, nullptr, 10);
        // With the head ending at 100 and a body of 50, the answer is whole at 154 bytes; the 4
        // are the blank line's.
        if (c.buffer.size() < head_end + 4 + length) break;
        const auto now = Clock::now();
        latencies.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
        if (c.buffer.compare(0, 12, "HTTP/1.1 200") != 0) ++result.failed;
        c.buffer.erase(0, head_end + 4 + length);
        ++answered;
        c.sent = now;
        const std::string& request = request_to_send();
        ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
    }
  }
  // Measured again because the last round can run past `end`.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Connection& c : connections) ::close(c.fd);
  result.cpu_ms_per_request = 1000.0 * (process_cpu_seconds(pid) - cpu_before) / static_cast<double>(answered);
  result.rate = static_cast<double>(answered) / elapsed;
  result.p50_ms = percentile(latencies, 0.5);
  result.p99_ms = percentile(latencies, 0.99);
  return result;
}

}  // namespace veltrin::bench
