#pragma once

#include "service/http_types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <concepts>

namespace veltrin::service {

// A compact UTF-8 JSON answer (non-ASCII characters unescaped).
Response json_response(int status, const nlohmann::json& body);
// The same for a record whose JSON form keeps its keys in a fixed order. A
// template, so that a braced list still makes a plain value.
template <std::same_as<nlohmann::ordered_json> Ordered>
Response json_response(int status, const Ordered& body);

// The request body as JSON; a ValidationError located at the body when it is
// empty, not JSON, or declared as another media type.
nlohmann::json parse_json_body(const Request& request);

}  // namespace veltrin::service
