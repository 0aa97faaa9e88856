#pragma once

// Background tasks that can be cancelled for real (the wait in flight is
// abandoned) and awaited until they have ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace veltrin::engine {

class BackgroundTask {
 public:
  // Starts `work` on the executor at once.
  static std::shared_ptr<BackgroundTask> start(boost::asio::any_io_executor executor,
                                               boost::asio::awaitable<void> work);

  bool finished() const;
  // Asks the task to stop: the operation it is waiting on completes with
  // operation_aborted.
  void cancel();
  // Completes when the task has ended, however it ended.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  explicit BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace veltrin::engine
