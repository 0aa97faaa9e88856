/*
 * Checks that work given to a pool runs on another thread while the event loop goes on, and that
 * its result or exception comes back to the loop's thread. One coroutine awaits the slow work
 * while another counts timer ticks until the first is done.
 */
#include "common/worker_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrin {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

struct Seen {
  std::thread::id worker;
  std::thread::id resumed;
  std::string value;
  std::string failure;
};

net::awaitable<void> compute(WorkerPool& pool, Seen& seen, bool fail) {
  // The work writes to seen from the worker thread. The coroutine touches it again only after the
  // await, and the test keeps it alive until the loop has ended.
  std::function<std::string()> work = [&seen, fail] {
    seen.worker = std::this_thread::get_id();
    std::this_thread::sleep_for(100ms);
    if (fail) throw std::runtime_error("worker failed");
    return std::string("made off the loop");
  };
  try {
    seen.value = co_await pool.compute(std::move(work));
  } catch (const std::runtime_error& error) {
    seen.failure = error.what();
  }
  seen.resumed = std::this_thread::get_id();
}

net::awaitable<void> tick(int& ticks, const bool& done) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!done) {
    // With 5 ms waits, 100 ms of work leaves time for about 20 ticks; a blocked loop would give
    // almost none.
    timer.expires_after(5ms);
    co_await timer.async_wait(net::use_awaitable);
    ++ticks;
  }
}

TEST(WorkerPoolTest, WorkRunsOnAnotherThreadWhileTheLoopKeepsServing) {
  for (const bool fail : {false, true}) {
    net::io_context io;
    WorkerPool pool(1);
    Seen seen;
    int ticks = 0;
    bool done = false;
    // Setting done lets the ticking coroutine finish; without it io.run would never return.
    net::co_spawn(io, compute(pool, seen, fail), [&](std::exception_ptr) { done = true; });
    net::co_spawn(io, tick(ticks, done), [](std::exception_ptr) {});
    io.run();
    EXPECT_NE(seen.worker, std::this_thread::get_id());
    EXPECT_EQ(seen.resumed, std::this_thread::get_id());
    // The loop's timer kept firing during the 100 ms of work.
    EXPECT_GE(ticks, 8);
    EXPECT_EQ(seen.value, fail ? "" : "made off the loop");
    EXPECT_EQ(seen.failure, fail ? "worker failed" : "");
  }
}

}  // namespace
}  // namespace veltrin
