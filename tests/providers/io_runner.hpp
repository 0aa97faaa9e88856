#pragma once

// Runs one coroutine to its end on the test program's io_context, for tests of
// asynchronous code. The context lives as long as the process, so clients
// that keep connections between calls stay valid. Include from test .cpp
// files only.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace veltrin::testing {

inline boost::asio::io_context& test_io() {
  static auto* io = new boost::asio::io_context();  // never destroyed: see above
  io->restart();
  return *io;
}

template <class T>
T run_io(boost::asio::awaitable<T> work) {
  boost::asio::io_context& io = test_io();
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_io(boost::asio::awaitable<void> work) {
  boost::asio::io_context& io = test_io();
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace veltrin::testing
