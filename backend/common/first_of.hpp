#pragma once

// Races an operation against a deadline or another wait; whichever ends first
// decides, and the other is cancelled and awaited. Include from .cpp files
// only: it brings in Asio's parallel groups.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>

namespace veltrin {

// The operation's result, or nothing when `limit` ran out first. A
// cancellation of the caller reaches the operation and is rethrown.
template <class T, class Duration>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> operation, Duration limit) {
  namespace net = boost::asio;
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, limit);
  auto [order, failure, result, timer_error] =
      co_await net::experimental::make_parallel_group(net::co_spawn(executor, std::move(operation), net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::optional<T>(std::move(result));
  }
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return std::nullopt;
}

// Runs `main` until it ends or `stop` ends first; failures of `main` pass on.
inline boost::asio::awaitable<void> until_first(boost::asio::awaitable<void> main, boost::asio::awaitable<void> stop) {
  namespace net = boost::asio;
  const auto executor = co_await net::this_coro::executor;
  auto [order, main_failure, stop_failure] =
      co_await net::experimental::make_parallel_group(net::co_spawn(executor, std::move(main), net::deferred),
                                                      net::co_spawn(executor, std::move(stop), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)stop_failure;
  if (order[0] == 0 && main_failure) std::rethrow_exception(main_failure);
}

}  // namespace veltrin
