#pragma once

// A small HTTP/1.1 client for model services: HTTPS with the system's trust
// store (server name sent, host name verified), plain HTTP, time limits on
// connecting, on every read and write and on a whole exchange, answers of
// bounded size, and a few kept-alive connections reused between calls. Every
// wait is asynchronous and ends at once when the caller is cancelled.

#include "providers/endpoint_validation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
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

  // Closes the kept connections; later requests connect anew.
  void close();

  // Connections opened so far (for tests of reuse).
  std::size_t connections_opened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::providers
