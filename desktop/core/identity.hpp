#pragma once

// Which running services belong to this copy of the shell. Several copies (an
// installed package, a source checkout, an older version) can leave services
// on the same loopback ports; only services whose page server reports this
// copy's web build, runtime identity and internal-token identifier are reused.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::desktop {

inline constexpr std::string_view HEALTH_SERVICE_NAME = "veltrin-mobile-access";
inline constexpr std::string_view PACKAGED_IDENTITY_PREFIX = "linux:";

// "linux:" and the first 24 hexadecimal digits of SHA-256 over the install
// root, one zero byte and the version: always 30 characters. Moving the
// installation changes it.
std::string packaged_runtime_identity(std::string_view install_root, std::string_view version);

// "source:" followed by the web build identifier.
std::string source_runtime_identity(std::string_view web_build_id);

// The first 16 hexadecimal digits of SHA-256 over the token; not secret.
std::string internal_api_identifier(std::string_view token);

// The object of a health answer body: an empty object when the top level is
// not an object; nullopt when the body is not JSON.
std::optional<nlohmann::json> parse_health_body(std::string_view body);

// True only when all four members are present, strings and equal.
bool matches_health(const nlohmann::json* health, std::string_view web_build_id, std::string_view runtime_id,
                    std::string_view internal_api_id);

}  // namespace veltrin::desktop
