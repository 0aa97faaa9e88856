/*
 * Applies one cross-origin policy at two points: cors_preflight answers a browser's preflight by
 * itself, and add_cors_headers marks an ordinary response. Both depend on origin_allowed. The Host
 * filter at the end is separate and does not use the policy.
 */
#include "service/cors.hpp"

#include "common/text.hpp"

#include <boost/url/parse.hpp>

namespace veltrin::service {

// Compares the whole origin exactly, so another port or a trailing slash does not match.
bool CorsPolicy::origin_allowed(std::string_view origin) const {
  for (const std::string& allowed : allowed_origins) {
    if (allowed == origin) return true;
  }
  return false;
}

// A browser treats these two names as different origins, so both are listed.
CorsPolicy frontend_cors_policy() { return CorsPolicy{{"http://localhost:3000", "http://127.0.0.1:3000"}}; }

std::optional<Response> cors_preflight(const Request& request, const CorsPolicy& policy) {
  const auto origin = request.header("Origin");
  // An OPTIONS request lacking either header is no preflight and goes on to normal handling.
  if (request.method != "OPTIONS" || !origin || !request.header("Access-Control-Request-Method")) {
    return std::nullopt;
  }
  if (!policy.origin_allowed(*origin)) {
    Response refused = text_response(400, "Disallowed CORS origin");
    refused.headers.set("Vary", "Origin");
    return refused;
  }
  Response response = text_response(200, "OK");
  // Names the origin instead of "*", which browsers reject for requests with credentials.
  response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
  response.headers.set("Access-Control-Allow-Credentials", "true");
  response.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  response.headers.set("Access-Control-Max-Age", "600");
  if (const auto requested = request.header("Access-Control-Request-Headers")) {
    response.headers.set("Access-Control-Allow-Headers", std::string(*requested));
  }
  response.headers.set("Vary", "Origin");
  return response;
}

void add_cors_headers(const Request& request, Response& response, const CorsPolicy& policy) {
  const auto origin = request.header("Origin");
  // The response itself still goes out; without these headers the browser keeps it from the page.
  if (!origin || !policy.origin_allowed(*origin)) return;
  response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
  response.headers.set("Access-Control-Allow-Credentials", "true");
  response.headers.set("Vary", "Origin");
}

bool trusted_host_filter_allows(const Request& request) {
  const auto host = request.header("Host");
  if (!host) return false;
  const auto authority = boost::urls::parse_authority(trim(*host));
  if (!authority) return false;
  // encoded_host keeps the brackets of an IPv6 address, hence "[::1]" below.
  const std::string name = to_lower_ascii(authority->encoded_host());
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

}  // namespace veltrin::service
