#include "common/worker_pool.hpp"

#include "common/thread_priority.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace veltrin {

namespace {

namespace net = boost::asio;

// Below the loop's priority, as the checkpoints are: on two processors,
// hashing a 1 GiB package at the loop's priority put /api/health's p99 at
// 4.2 ms; ten steps below it, 0.27 ms, and the hash took no longer.
constexpr int WORKER_NICENESS = 10;

// Two threads: the work that lands here is disk-bound, and more threads
// would only compete for the same disk.
net::thread_pool& pool() {
  static net::thread_pool workers(2);
  return workers;
}

template <class Token>
auto async_run(std::function<void()> work, Token&& token) {
  return net::async_initiate<Token, void(std::exception_ptr)>(
      [](auto handler, std::function<void()> work) {
        auto caller = net::make_work_guard(net::get_associated_executor(handler));
        net::post(pool(), [handler = std::move(handler), work = std::move(work), caller = std::move(caller)]() mutable {
          thread_local const bool lowered = (lower_this_threads_priority(WORKER_NICENESS), true);
          (void)lowered;
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          const auto executor = caller.get_executor();
          net::post(executor, [handler = std::move(handler), failure, caller = std::move(caller)]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      token, std::move(work));
}

}  // namespace

boost::asio::awaitable<void> run_blocking(std::function<void()> work) {
  co_await async_run(std::move(work), net::use_awaitable);
}

}  // namespace veltrin
