/*
 * Spawns a coroutine and lets other code cancel it or wait for its end. The handle, the completion
 * handler and pending waits share one State. When the work ends, the handler sets the flag and
 * cancels the waiting timers, which resumes the waiters.
 */
#include "engine/background_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace veltrin::engine {

namespace net = boost::asio;

struct BackgroundTask::State {
  net::cancellation_signal signal;
  bool finished = false;
  // Points at timers that live inside suspended wait() calls; State does not own them.
  std::vector<net::steady_timer*> waiting;
};

std::shared_ptr<BackgroundTask> BackgroundTask::start(net::any_io_executor executor, net::awaitable<void> work) {
  auto state = std::make_shared<State>();
  net::co_spawn(executor, std::move(work),
                net::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                  // Set before the timers are cancelled, because a resumed waiter rechecks the
                  // flag and would otherwise sleep again.
                  state->finished = true;
                  for (net::steady_timer* timer : state->waiting) timer->cancel();
                  state->waiting.clear();
                }));
  return std::shared_ptr<BackgroundTask>(new BackgroundTask(std::move(state)));
}

bool BackgroundTask::finished() const { return state_->finished; }

void BackgroundTask::cancel() {
  if (!state_->finished) state_->signal.emit(net::cancellation_type::terminal);
}

net::awaitable<void> BackgroundTask::wait() {
  // Hold the state: the task may be dropped from its registry while we wait.
  const std::shared_ptr<State> state = state_;
  while (!state->finished) {
    // A timer set to the maximum time serves as an event: cancelling it is what wakes the waiter.
    net::steady_timer timer(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    state->waiting.push_back(&timer);
    // as_tuple returns the abort error as a value; without it the wake-up would throw out of
    // wait().
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    std::erase(state->waiting, &timer);
  }
}

}  // namespace veltrin::engine
