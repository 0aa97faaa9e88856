#pragma once

// Passes page requests under /api/ on to the back end over loopback, adding
// the internal token on the way. Only a fixed set of headers crosses in either
// direction, so neither the page's cookies reach the back end nor anything of
// the back end's beyond its answer reaches the page. Event streams are passed
// through as they arrive; when the page goes away the upstream connection is
// closed, which ends the back end's stream and frees its slot.

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace veltrin::web {

struct RelayStats {
  std::size_t connections_opened = 0;
  std::size_t requests = 0;
  std::size_t stale_connections = 0;  // pooled ones the back end had closed
  std::size_t resent = 0;             // requests sent again on a fresh connection
};

class BackendRelay {
 public:
  // Connections to the back end wait in a pool for at most `pool_idle`
  // between requests (none are kept when it is zero).
  BackendRelay(boost::asio::io_context& io, unsigned short backend_port, std::string internal_api_token,
               std::chrono::milliseconds pool_idle);
  ~BackendRelay();
  BackendRelay(const BackendRelay&) = delete;
  BackendRelay& operator=(const BackendRelay&) = delete;

  // The back end's answer to the request, or 502 with the error envelope when
  // it cannot be reached or closes the connection without answering.
  boost::asio::awaitable<service::Response> forward(const service::Request& request);

  // GET /api/health of the back end: its body, or nothing when unreachable or not 200.
  boost::asio::awaitable<std::optional<std::string>> health();

  RelayStats stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::web
