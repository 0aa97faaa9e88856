#pragma once

// The request pipeline, outermost first: unexpected-failure handler, request
// boundary (host, token, origin), trusted-host filter, cross-origin layer,
// typed-failure handlers, route.

#include "service/boundary.hpp"
#include "service/cors.hpp"
#include "service/http_handler.hpp"
#include "service/http_types.hpp"
#include "service/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::service {

struct AppInfo {
  std::string title = "Veltrin Lab";
  std::string version = "0.0.0";
};

using LifecycleHook = std::function<boost::asio::awaitable<void>()>;

class Application final : public HttpHandler {
 public:
  Application(AppInfo info, BoundaryConfig boundary, CorsPolicy cors = frontend_cors_policy());

  Router& router() { return router_; }
  const AppInfo& info() const { return info_; }
  const BoundaryConfig& boundary() const { return boundary_; }

  // First stage, on the request head alone: gives the request its id and
  // applies the boundary. A refusal is the complete answer.
  std::optional<Response> admit(Request& request) const override;

  // The largest body the request's route accepts.
  std::size_t body_limit(Request& request) const override;

  // Second stage, once the body is read: the remaining layers and the route.
  boost::asio::awaitable<Response> dispatch(Request& request) const override;

  // Both stages, for a request whose body is already in hand.
  boost::asio::awaitable<Response> handle(Request& request) const;

  // The answer for a body over its limit.
  Response payload_too_large(const Request& request) const override;

  // Awaited before a write request (any method but GET, HEAD and OPTIONS) is
  // answered: the store's commits reach the disk first, so what a client was
  // told is done survives a power cut.
  void set_write_barrier(LifecycleHook barrier) { write_barrier_ = std::move(barrier); }

  void add_startup_hook(LifecycleHook hook) { startup_hooks_.push_back(std::move(hook)); }
  void add_shutdown_hook(LifecycleHook hook) { shutdown_hooks_.push_back(std::move(hook)); }
  boost::asio::awaitable<void> run_startup_hooks() const;
  boost::asio::awaitable<void> run_shutdown_hooks() const;

 private:
  boost::asio::awaitable<Response> route(Request& request) const;

  AppInfo info_;
  BoundaryConfig boundary_;
  CorsPolicy cors_;
  Router router_;
  std::vector<LifecycleHook> startup_hooks_;
  std::vector<LifecycleHook> shutdown_hooks_;
  LifecycleHook write_barrier_;
};

}  // namespace veltrin::service
