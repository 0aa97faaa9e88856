#pragma once

// The request boundary: every request must name a loopback host, every API
// request must carry the internal token, and a browser request must come from
// the trusted front-end origin.

#include "service/http_types.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace veltrin::service {

inline constexpr const char* INTERNAL_API_HEADER = "X-Veltrin-Internal-Token";
inline constexpr const char* INTERNAL_API_ENV = "VELTRIN_INTERNAL_API_TOKEN";
inline constexpr const char* FRONTEND_PORT_ENV = "VELTRIN_FRONTEND_PORT";
inline constexpr std::size_t MIN_TOKEN_LENGTH = 32;
inline constexpr std::size_t MAX_ACTOR_LENGTH = 128;
inline constexpr const char* LEGACY_SUNSET = "Thu, 31 Dec 2026 00:00:00 GMT";

// Fixed when the service starts; later changes of the environment do not count.
struct BoundaryConfig {
  std::string internal_api_token;
  std::set<int> trusted_frontend_ports;
};

// A configuration value that stops start-up; the message names the variable.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::set<int> load_trusted_frontend_ports();
std::string load_internal_api_token();

bool request_requires_internal_auth(std::string_view path);
bool token_matches(std::string_view expected, std::optional<std::string_view> supplied);
// Not secret: lets the desktop shell tell whether a running back end holds its token.
std::string token_identifier(std::string_view token);
bool host_is_trusted(std::optional<std::string_view> host_header);
// The request's one Host field names a trusted host. A request with two
// Host fields is refused whatever they say: a peer that reads the other
// one would see another request than the one judged here.
bool request_host_is_trusted(const Request& request);
bool browser_origin_is_trusted(std::optional<std::string_view> origin,
                               std::optional<std::string_view> sec_fetch_site,
                               const std::set<int>& trusted_ports);

// The boundary's refusal of a request, or nothing when it may pass.
std::optional<Response> check_boundary(const Request& request, const BoundaryConfig& config);

// The trimmed operator name of a high-risk action; ApiError 401 otherwise.
std::string require_actor(std::optional<std::string_view> header_value);
// The trimmed operator name when the header carries one, for actions that
// name their actor only when it is known.
std::optional<std::string> optional_actor(std::optional<std::string_view> header_value);
// The reviewer credential exactly as sent; ApiError 401 when absent or empty.
std::string require_reviewer_secret(std::optional<std::string_view> header_value);

bool legacy_workspace_enabled();
Headers legacy_headers();
void mark_legacy_response(Response& response);
void require_legacy_workspace_write(Response* response = nullptr);

}  // namespace veltrin::service
