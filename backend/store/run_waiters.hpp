#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrin::store {

// Lets tasks wait for a run's next event. Everything runs on the one event
// loop, so a check followed by `wait` cannot miss a notify in between.
class RunWaiters {
 public:
  RunWaiters() = default;
  RunWaiters(const RunWaiters&) = delete;
  RunWaiters& operator=(const RunWaiters&) = delete;

  // True when woken by `notify_all`, false when the timeout ran out. Throws
  // operation_aborted when the waiting task itself is cancelled.
  boost::asio::awaitable<bool> wait(std::string run_id, std::chrono::milliseconds timeout);

  void notify_all(std::string_view run_id);

  std::size_t waiting(std::string_view run_id) const;

  struct Waiter;

 private:
  std::unordered_map<std::string, std::vector<Waiter*>> waiting_;
};

// Open live event streams per run, capped so one run cannot hold an
// unbounded number of connections.
class StreamCounts {
 public:
  bool try_open(const std::string& run_id, int limit = 8);
  void close(const std::string& run_id);
  int open_count(const std::string& run_id) const;

 private:
  std::unordered_map<std::string, int> counts_;
};

}  // namespace veltrin::store
