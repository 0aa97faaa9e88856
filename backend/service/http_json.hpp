#pragma once

#include "service/http_types.hpp"

#include <nlohmann/json_fwd.hpp>

namespace veltrin::service {

// A compact UTF-8 JSON answer (non-ASCII characters unescaped).
Response json_response(int status, const nlohmann::json& body);

// The request body as JSON; a ValidationError located at the body when it is
// empty, not JSON, or declared as another media type.
nlohmann::json parse_json_body(const Request& request);

}  // namespace veltrin::service
