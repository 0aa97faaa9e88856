#pragma once

// What the HTTP benchmarks share: the token their back ends start with, the
// figures they read from /proc, percentiles, and one loopback load generator
// that keeps one request in flight on each of many keep-alive connections.

#include <chrono>
#include <string>
#include <vector>

namespace veltrin::bench {

using Clock = std::chrono::steady_clock;

// The internal token every benchmark's back end is started with. Inline, so
// that a benchmark's own globals made from it are initialised after it.
inline const std::string TOKEN = "bench-token-0123456789abcdefghijklmnopqrstuvwxyz";

double ms_since(Clock::time_point start);
// The p-th quantile (0 to 1) of the values, which it sorts; 0 when empty.
double percentile(std::vector<double>& values, double p);
// User plus system CPU time the process has used so far.
double process_cpu_seconds(int pid);
// Resident set size of the process in KiB, or -1.
long resident_kib(int pid);

struct LoadResult {
  double cpu_ms_per_request = 0;  // the back end's CPU time per answer
  double rate = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failed = 0;  // answers other than 200
};

// One client thread driving `connection_count` keep-alive connections to the
// back end `pid` on `port` for `seconds`; latency is from sending a request to
// its whole answer. With several targets, each request takes the next one in
// turn. A connection the server closes ends the program.
LoadResult drive(int pid, int port, const std::vector<std::string>& targets, bool with_token, int connection_count,
                 double seconds);

}  // namespace veltrin::bench
