#pragma once

// A few threads for blocking work that must not hold up the event loop:
// reading documents, hashing large uploads, resolving host names. A caller
// awaits the work and resumes on its own executor; the database is never
// touched from these threads.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace veltrin {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();  // joins
  // Waits for the work under way; work not yet started is dropped.
  void join();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a worker and resumes the caller on its executor when it
  // ends; a failure of the work is rethrown to the caller. A cancelled caller
  // resumes at once with operation_aborted, and the work's late end is dropped
  // (the work itself runs to its end: it must be bounded).
  boost::asio::awaitable<void> run(std::function<void()> work);

  // The same for work with a result.
  template <class T>
  boost::asio::awaitable<T> compute(std::function<T()> work) {
    auto result = std::make_shared<std::optional<T>>();
    // A local, not a temporary of the co_await: g++ 12 destroys those twice.
    std::function<void()> filling = [result, work = std::move(work)] { result->emplace(work()); };
    co_await run(std::move(filling));
    co_return std::move(**result);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin
