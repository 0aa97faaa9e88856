#pragma once

#include "service/http_stream.hpp"

#include <string>

namespace veltrin::store {
class RunStore;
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

  // The reconnection delay a client should use.
  std::string opening() const override;
  boost::asio::awaitable<void> run(StreamWriter& out) override;

 private:
  store::RunStore& runs_;
  std::string run_id_;
  long long cursor_;
};

}  // namespace veltrin::service
