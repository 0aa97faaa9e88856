#pragma once

// What the HTTP server asks of whatever answers its requests: a verdict on the
// request head before the body is read, the body limit, and the answer.

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace veltrin::service {

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;

  // On the head alone; a refusal is the complete answer and the body is never read.
  virtual std::optional<Response> admit(Request& request) const = 0;
  // The largest body the request may carry.
  virtual std::size_t body_limit(Request& request) const = 0;
  // The answer for a body over that limit.
  virtual Response payload_too_large(const Request& request) const = 0;
  // Once the body is in.
  virtual boost::asio::awaitable<Response> dispatch(Request& request) const = 0;
};

}  // namespace veltrin::service
