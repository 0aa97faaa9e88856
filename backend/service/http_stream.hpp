#pragma once

// Bodies produced over time, such as server-sent event streams.

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::service {

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one piece of the body; false once the client has gone.
  virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
  // Sends several pieces, each framed as `write` frames it, in one go; false
  // once the client has gone.
  virtual boost::asio::awaitable<bool> write_all(std::span<const std::string> pieces) {
    for (const std::string& piece : pieces) {
      if (!co_await write(piece)) co_return false;
    }
    co_return true;
  }
};

// A producer of a streamed body. The server cancels `run` when the client
// disconnects or the service stops, so every wait inside it must be
// cancellable (timers and the event store's waits are).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The first pieces of the body, sent together with the head in one write:
  // whatever the stream has at once, so a client arriving after the first
  // events gets them with the head. Called once, before `run`.
  virtual std::vector<std::string> opening() { return {}; }
  virtual boost::asio::awaitable<void> run(StreamWriter& out) = 0;
};

}  // namespace veltrin::service
