#pragma once

// A lock that coroutines on the one event loop wait for without blocking it:
// it serialises the resumed passes of one run, held for a whole pass.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>

namespace veltrin::engine {

class RunLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<RunLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<RunLock> lock_;
  };

  // Waits until the lock is free and takes it, first come first served.
  // A waiting task that is cancelled stops waiting (operation_aborted) and
  // passes its turn on.
  static boost::asio::awaitable<Guard> acquire(std::shared_ptr<RunLock> lock);

  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiting_.size(); }

  struct Waiter;

 private:
  void release();
  bool locked_ = false;
  std::deque<Waiter*> waiting_;
};

}  // namespace veltrin::engine
