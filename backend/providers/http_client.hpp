#pragma once

// A small HTTP/1.1 client for model services: HTTPS with the system's trust
// store (server name sent, host name verified), plain HTTP, time limits on
// connecting, on every read and write and on a whole exchange, answers of
// bounded size, and a few kept-alive connections reused between calls. A
// request goes out once: only when a kept connection turns out closed before
// any byte of it was written is it sent on a new one. Every wait is
// asynchronous and ends at once when the caller is cancelled.

#include "providers/endpoint_validation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::providers {

inline constexpr std::size_t DEFAULT_MAX_ANSWER_BYTES = 8 * 1024 * 1024;

// The addresses a connection may go to, already checked; the client connects
// to these and resolves nothing itself.
using AddressSource = std::function<boost::asio::awaitable<std::vector<ResolvedAddress>>(const CheckedBaseUrl&)>;

struct HttpClientOptions {
  CheckedBaseUrl url;  // from check_base_url
  bool local_only = false;
  // Replaces resolve_checked with the caller's own resolution and checks.
  AddressSource addresses;
  // Connecting (with the TLS handshake), and each single read or write.
  std::chrono::milliseconds io_timeout{30000};
  // Each single read of an answer, when it may wait longer than io_timeout
  // (a large download from a slow mirror).
  std::optional<std::chrono::milliseconds> read_timeout;
  // One whole exchange, from connecting to the answer's last byte.
  std::chrono::milliseconds exchange_timeout{60000};
  std::size_t max_answer_bytes = DEFAULT_MAX_ANSWER_BYTES;
  std::size_t max_idle_connections = 4;
  // A PEM file of trusted authorities instead of the system store (tests).
  std::string ca_file;
  // Sent with every request (e.g. Authorization).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The head of a streamed answer.
struct HttpHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::optional<std::uint64_t> content_length;
  // The body of an answer outside 2xx, when the stream asked for it.
  std::string body;
};

// How a streamed exchange is made.
struct StreamOptions {
  std::string json_body;  // sent as application/json when not empty
  // Hands on what each read brought at once instead of whole pieces: for
  // answers that arrive as they are written.
  bool each_read = false;
  // Reads the body of an answer outside 2xx (up to the answer bound) into
  // HttpHead::body instead of leaving it unread.
  bool read_error_body = false;
};

// Takes the body of a streamed answer piece by piece; a throw ends the
// exchange with that failure.
using HttpPieceSink = std::function<boost::asio::awaitable<void>(std::string_view piece)>;

// Looks at an answer's status and headers before its body is read: true
// reads the body, false leaves it unread (the connection is then not kept).
// It may throw to refuse the answer.
using HeadCheck = std::function<bool(const HttpReply& head)>;

// The exchange failed before a whole answer arrived. kind() is a short
// machine name: "connect_error", "tls_error", "write_error", "read_error",
// "protocol_error", "answer_too_large", "closed".
class TransportError : public std::runtime_error {
 public:
  TransportError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `path` is appended to the base address's path. A non-empty `json_body`
  // is sent as application/json. Throws UpstreamTimeout, TransportError,
  // EndpointRefused, or operation_aborted when cancelled.
  boost::asio::awaitable<HttpReply> request(std::string method, std::string path, std::string json_body = {},
                                            HeadCheck check = {});

  // Like request, but the body of a 2xx answer is handed to `on_piece` in
  // pieces of `piece_bytes` (the last may be shorter) instead of being kept,
  // so its size is bounded only by what the sink accepts. `on_head` sees the
  // head of a 2xx answer before any body byte is read and may throw to
  // refuse it. Any other answer is returned with its head only. The
  // connection is not kept afterwards.
  boost::asio::awaitable<HttpHead> stream(std::string method, std::string path,
                                          std::function<void(const HttpHead&)> on_head, HttpPieceSink on_piece,
                                          std::size_t piece_bytes);
  boost::asio::awaitable<HttpHead> stream(std::string method, std::string path, StreamOptions how,
                                          std::function<void(const HttpHead&)> on_head, HttpPieceSink on_piece,
                                          std::size_t piece_bytes);

  // Closes the kept connections; later requests connect anew.
  void close();

  // Connections opened so far (for tests of reuse).
  std::size_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::providers
