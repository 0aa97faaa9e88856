#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace veltrin::service {

class HttpHandler;

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  // How long a connection may sit between requests, and take to send one.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  int request_seconds = 30;
};

// HTTP/1.1 with keep-alive over a request handler (the back end's application
// pipeline, or the web front end's), on the caller's
// io_context. Streamed responses are sent chunked and end their connection.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const HttpHandler& app, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; throws when the address cannot be taken.
  void listen(const std::string& address, unsigned short port);
  unsigned short port() const;

  void start();
  // Stops accepting and closes every open connection.
  void stop();
  // Stops accepting, closes idle connections and event streams at once, lets
  // requests already being read or answered finish within `grace`, then
  // closes what is left.
  boost::asio::awaitable<void> drain(std::chrono::milliseconds grace);

  struct Impl;  // shared with the connection coroutines, which may outlive a call

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::service
