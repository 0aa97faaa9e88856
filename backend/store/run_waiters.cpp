/*
 * Parks each waiting coroutine on a timer of its own: `wait` registers a record under the run id,
 * and `notify_all` marks that run's records and cancels their timers, so they resume early.
 * StreamCounts works apart from this and keeps a number per run id, checked against the caller's
 * limit before it goes up.
 */
#include "store/run_waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace veltrin::store {

namespace net = boost::asio;

struct RunWaiters::Waiter {
  net::steady_timer* timer;
  bool woken = false;
};

net::awaitable<bool> RunWaiters::wait(std::string run_id, std::chrono::milliseconds timeout) {
  net::steady_timer timer(co_await net::this_coro::executor, timeout);
  Waiter waiter{&timer};
  auto& list = waiting_[run_id];
  list.push_back(&waiter);
  struct Unregister {
    RunWaiters& owner;
    const std::string& run_id;
    Waiter* waiter;
    // Runs on a throw or a destroyed frame too, and before `waiter` and `timer` go, so the list
    // keeps no pointer to a dead local.
    ~Unregister() {
      const auto it = owner.waiting_.find(run_id);
      if (it == owner.waiting_.end()) return;
      std::erase(it->second, waiter);
      if (it->second.empty()) owner.waiting_.erase(it);
    }
  } unregister{*this, run_id, &waiter};

  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  // A notify and a cancelled task both end the timer with the same error, so only the coroutine's
  // own cancellation state tells them apart.
  const auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
  co_return waiter.woken;
}

void RunWaiters::notify_all(std::string_view run_id) {
  const auto it = waiting_.find(std::string(run_id));
  if (it == waiting_.end()) return;
  for (Waiter* waiter : it->second) {
    // Kept apart from the cancel because a timer that has just expired can no longer be cancelled;
    // its waiter still answers true.
    waiter->woken = true;
    waiter->timer->cancel();
  }
}

std::size_t RunWaiters::waiting(std::string_view run_id) const {
  const auto it = waiting_.find(std::string(run_id));
  return it == waiting_.end() ? 0 : it->second.size();
}

bool StreamCounts::try_open(const std::string& run_id, int limit) {
  int& count = counts_[run_id];
  if (count >= limit) return false;
  ++count;
  return true;
}

void StreamCounts::close(const std::string& run_id) {
  const auto it = counts_.find(run_id);
  if (it == counts_.end()) return;
  if (it->second <= 1) counts_.erase(it);
  else --it->second;
}

int StreamCounts::open_count(const std::string& run_id) const {
  const auto it = counts_.find(run_id);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace veltrin::store
