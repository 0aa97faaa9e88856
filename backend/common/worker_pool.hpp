#pragma once

// Blocking work (hashing large files, archives, removing directory trees)
// runs on a small process-wide pool of threads, so the event loop keeps
// serving requests meanwhile. The work must not touch the database or any
// state the loop owns without its own synchronisation.

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace veltrin {

// Runs `work` on a worker thread and resumes the caller on its own executor
// when it is done; an exception thrown by `work` is rethrown to the caller.
// g++ 12 mishandles a lambda temporary inside a co_await expression (it is
// destroyed twice): build the function in a local and move it in.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

}  // namespace veltrin
