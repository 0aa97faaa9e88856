#include "common/worker_pool.hpp"

#include "common/thread_priority.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace veltrin {

namespace net = boost::asio;
using boost::system::error_code;

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads == 0 ? 1 : threads) {}
  net::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  impl_->pool.stop();
  impl_->pool.join();
}

namespace {

// Below the loop's priority, as the checkpoints are: on two processors,
// hashing a 1 GiB package at the loop's priority put /api/health's p99 at
// 4.2 ms; ten steps below it, 0.27 ms, and the hash took no longer.
constexpr int WORKER_NICENESS = 10;

template <class Token>
auto async_on_pool(net::thread_pool& pool, std::function<void()> work, Token&& token) {
  using Signature = void(error_code, std::exception_ptr);
  return net::async_initiate<Token, Signature>(
      [&pool](auto handler, std::function<void()> work) {
        using Handler = decltype(handler);
        // Whoever takes the handler first (the worker's end or a
        // cancellation) completes it, on the caller's executor.
        struct State {
          std::atomic<bool> taken{false};
          std::optional<Handler> handler;
        };
        auto state = std::make_shared<State>();
        state->handler.emplace(std::move(handler));
        const auto executor = net::get_associated_executor(*state->handler);
        auto finish = [state, executor](error_code error, std::exception_ptr failure) {
          if (state->taken.exchange(true)) return;
          net::post(executor, [state, error, failure]() mutable {
            Handler done = std::move(*state->handler);
            state->handler.reset();
            auto slot = net::get_associated_cancellation_slot(done);
            if (slot.is_connected()) slot.clear();
            std::move(done)(error, failure);
          });
        };
        auto slot = net::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected()) {
          slot.assign([finish](net::cancellation_type) { finish(net::error::operation_aborted, nullptr); });
        }
        net::post(pool, [work = std::move(work), finish]() mutable {
          thread_local const bool lowered = (lower_this_threads_priority(WORKER_NICENESS), true);
          (void)lowered;
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          finish(error_code(), failure);
        });
      },
      token, std::move(work));
}

}  // namespace

boost::asio::awaitable<void> WorkerPool::run(std::function<void()> work) {
  auto [error, failure] = co_await async_on_pool(impl_->pool, std::move(work), net::as_tuple(net::use_awaitable));
  if (error) throw boost::system::system_error(error);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace veltrin
