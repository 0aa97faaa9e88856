/*
 * Takes a request through its stages and turns failures into responses at two levels. handle
 * admits the request, compares its body with the route's limit and dispatches it, which is also
 * the order for a caller that runs the stages one by one. Within dispatch, route renders the
 * failures it recognises and lets the others escape, and dispatch renders those as unexpected.
 * admit must come first because it sets the request id the later responses carry.
 */
#include "service/application.hpp"

#include "service/api_error.hpp"
#include "service/error_handlers.hpp"

#include <boost/asio/this_coro.hpp>

namespace veltrin::service {

namespace {

bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

Application::Application(AppInfo info, BoundaryConfig boundary, CorsPolicy cors)
    : info_(std::move(info)), boundary_(std::move(boundary)), cors_(std::move(cors)) {}

std::optional<Response> Application::admit(Request& request) const {
  // The id is set before the boundary check, so a refusal can carry it.
  request.request_id = new_request_id();
  return check_boundary(request, boundary_);
}

std::size_t Application::body_limit(Request& request) const {
  const Router::Match match = router_.match(request);
  return match.options != nullptr ? match.options->body_limit : DEFAULT_BODY_LIMIT;
}

Response Application::payload_too_large(const Request& request) const {
  // The router matches on a mutable request, so a copy keeps the caller's request unchanged.
  Request matched = request;
  const Router::Match match = router_.match(matched);
  if (match.options != nullptr && !match.options->too_large_message.empty()) {
    return error_response(request, 400, status_error_code(400), match.options->too_large_message);
  }
  return error_response(request, 413, "PAYLOAD_TOO_LARGE", "请求内容过大。");
}

boost::asio::awaitable<Response> Application::route(Request& request) const {
  if (!trusted_host_filter_allows(request)) {
    co_return error_response(request, 400, "INVALID_HOST", "请求主机不受信任。");
  }
  // A preflight is answered before routing, so it needs no OPTIONS route of its own.
  if (auto preflight = cors_preflight(request, cors_)) co_return std::move(*preflight);

  Response response;
  std::exception_ptr failure;
  try {
    const Router::Match match = router_.match(request);
    if (match.handler != nullptr) {
      response = co_await (*match.handler)(request);
    } else if (match.path_known) {
      std::string allow;
      // Joins the methods with commas: GET and POST become "GET, POST".
      for (const std::string& method : match.allowed) allow += (allow.empty() ? "" : ", ") + method;
      Headers headers;
      headers.set("Allow", allow);
      throw HttpError(405, "Method Not Allowed", std::move(headers));
    } else {
      throw HttpError(404, "Not Found");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto typed = render_typed_failure(request, failure);
    if (!typed) std::rethrow_exception(failure);
    response = std::move(*typed);
  }
  // Rendered failures get the cross-origin headers too, so a permitted frontend can read the
  // error; a rethrown failure does not pass here.
  add_cors_headers(request, response, cors_);
  co_return response;
}

boost::asio::awaitable<Response> Application::dispatch(Request& request) const {
  Response response;
  std::exception_ptr failure;
  try {
    // The write barrier shares this try block, so if it fails the client gets an error instead of
    // the response already prepared.
    response = co_await route(request);
    // Failed writes too: a refused step may still have recorded something (an audit row).
    if (write_barrier_ && !is_read_method(request.method)) co_await write_barrier_();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return render_unexpected_failure(request, failure);
  response.headers.set(REQUEST_ID_HEADER, request.request_id);
  co_return response;
}

boost::asio::awaitable<Response> Application::handle(Request& request) const {
  if (auto refusal = admit(request)) co_return std::move(*refusal);
  // A body exactly as large as the limit is accepted.
  if (request.body.size() > body_limit(request)) co_return payload_too_large(request);
  co_return co_await dispatch(request);
}

boost::asio::awaitable<void> Application::run_startup_hooks() const {
  // Hooks run one at a time in registration order, and one that throws keeps the later ones from
  // running.
  for (const LifecycleHook& hook : startup_hooks_) co_await hook();
}

boost::asio::awaitable<void> Application::run_shutdown_hooks() const {
  for (const LifecycleHook& hook : shutdown_hooks_) co_await hook();
}

}  // namespace veltrin::service
