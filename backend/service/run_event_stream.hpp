#pragma once

#include "service/http_stream.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace veltrin::store {
class RunStore;
struct StoredEvent;
}

namespace veltrin::service {

// A run's events as server-sent events, from a cursor on. Holds one of the
// run's stream slots for its whole life.
class RunEventStream final : public ResponseStream {
 public:
  // The slot must already be taken; it is released when the stream is destroyed.
  RunEventStream(store::RunStore& runs, std::string run_id, long long cursor);
  ~RunEventStream() override;
  RunEventStream(const RunEventStream&) = delete;
  RunEventStream& operator=(const RunEventStream&) = delete;

  // The reconnection delay a client should use, and the events stored
  // after the cursor by now.
  std::vector<std::string> opening() override;
  boost::asio::awaitable<void> run(StreamWriter& out) override;

 private:
  // Appends the events' blocks up to one that ends the stream, moving the cursor.
  void take(const std::vector<store::StoredEvent>& events, std::vector<std::string>& blocks);
  // The speaking seat's text this stream has not sent yet, as one block;
  // empty when there is none.
  std::string live_delta();
  bool live_unsent() const;

  using Clock = std::chrono::steady_clock;

  store::RunStore& runs_;
  std::string run_id_;
  long long cursor_;
  bool ended_ = false;
  // How far this stream has sent the live text of the speaking seat's try.
  std::string live_speaker_;
  int live_attempt_ = 0;
  std::size_t live_bytes_ = 0;
  std::size_t live_characters_ = 0;
  Clock::time_point last_delta_{};
};

}  // namespace veltrin::service
