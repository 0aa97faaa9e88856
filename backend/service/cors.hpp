#pragma once

#include "service/http_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace veltrin::service {

// Lets the front end's pages, served from the listed origins, read answers
// with credentials. All methods and headers are allowed.
struct CorsPolicy {
  std::vector<std::string> allowed_origins;
  bool origin_allowed(std::string_view origin) const;
};

CorsPolicy frontend_cors_policy();

// The answer to a browser preflight request; nothing for other requests.
std::optional<Response> cors_preflight(const Request& request, const CorsPolicy& policy);

// Marks a response to an allowed origin as readable by that origin.
void add_cors_headers(const Request& request, Response& response, const CorsPolicy& policy);

// Hosts the application answers for, ports aside.
bool trusted_host_filter_allows(const Request& request);

}  // namespace veltrin::service
