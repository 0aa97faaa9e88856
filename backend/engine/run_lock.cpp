#include "engine/run_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace veltrin::engine {

namespace net = boost::asio;

struct RunLock::Waiter {
  net::steady_timer timer;
  bool handed_over = false;  // the releasing holder gave the lock to this waiter
};

RunLock::Guard::~Guard() {
  if (lock_) lock_->release();
}

void RunLock::release() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the first waiter, so nobody can take it in between.
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->handed_over = true;
  next->timer.cancel();
}

net::awaitable<RunLock::Guard> RunLock::acquire(std::shared_ptr<RunLock> lock) {
  if (!lock->locked_) {
    lock->locked_ = true;
    co_return Guard(lock);
  }
  Waiter waiter{net::steady_timer(co_await net::this_coro::executor, net::steady_timer::time_point::max())};
  lock->waiting_.push_back(&waiter);
  while (!waiter.handed_over) {
    co_await waiter.timer.async_wait(net::as_tuple(net::use_awaitable));
    const auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() == net::cancellation_type::none) continue;
    if (waiter.handed_over) {
      lock->release();  // not ours to keep: pass it on
    } else {
      std::erase(lock->waiting_, &waiter);
    }
    throw boost::system::system_error(net::error::operation_aborted);
  }
  co_return Guard(lock);
}

}  // namespace veltrin::engine
