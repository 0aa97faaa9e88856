/*
 * Builds the JSON error responses of the service and maps HTTP statuses to machine codes. The body
 * and the response header carry the same request id, so a user's report can be matched to one
 * request.
 */
#include "service/api_error.hpp"

#include "common/random.hpp"
#include "service/http_json.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

const char* status_error_code(int status) {
  switch (status) {
    case 400: return "INVALID_REQUEST";
    case 401: return "AUTHENTICATION_REQUIRED";
    case 403: return "ACTION_NOT_ALLOWED";
    case 404: return "RESOURCE_NOT_FOUND";
    case 409: return "STATE_CONFLICT";
    case 410: return "FEATURE_RETIRED";
    case 413: return "PAYLOAD_TOO_LARGE";
    case 415: return "UNSUPPORTED_MEDIA_TYPE";
    case 422: return "VALIDATION_ERROR";
    case 429: return "RATE_LIMITED";
    case 503: return "SERVICE_UNAVAILABLE";
    // Statuses without an entry share one code; 405, for instance, gives "REQUEST_FAILED".
    default: return "REQUEST_FAILED";
  }
}

std::string new_request_id() { return random_uuid_hex(); }

Response error_response(const Request& request, int status, std::string_view code,
                        std::string_view message, const Headers& extra_headers) {
  // A request that has not been given an id yet gets a fresh one here, for this response alone;
  // the request itself stays unchanged.
  const std::string request_id = request.request_id.empty() ? new_request_id() : request.request_id;
  const nlohmann::json body = {
      {"detail", message},
      {"error", {{"code", code}, {"message", message}, {"request_id", request_id}}},
  };
  Response response = json_response(status, body);
  for (const auto& field : extra_headers) response.headers.set(field.name, field.value);
  response.headers.set(REQUEST_ID_HEADER, request_id);
  return response;
}

}  // namespace veltrin::service
