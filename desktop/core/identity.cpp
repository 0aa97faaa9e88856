/*
 * Derives the identifiers that tell one installation's services from another's, and checks a
 * health answer against them. The raw body goes through parse_health_body first; matches_health
 * then compares the result with the expected values.
 */
#include "desktop/core/identity.hpp"

#include "common/hashing.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::desktop {

std::string packaged_runtime_identity(std::string_view install_root, std::string_view version) {
  std::string bytes(install_root);
  // The zero byte marks where the root ends: without it, root "/opt/a" with version "1" would hash
  // like root "/opt/" with version "a1".
  bytes.push_back('\0');
  bytes.append(version);
  return std::string(PACKAGED_IDENTITY_PREFIX) + sha256_hex(bytes).substr(0, 24);
}

std::string source_runtime_identity(std::string_view web_build_id) {
  return "source:" + std::string(web_build_id);
}

std::string internal_api_identifier(std::string_view token) { return sha256_hex(token).substr(0, 16); }

std::optional<nlohmann::json> parse_health_body(std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

bool matches_health(const nlohmann::json* health, std::string_view web_build_id, std::string_view runtime_id,
                    std::string_view internal_api_id) {
  if (health == nullptr || !health->is_object() || health->empty()) return false;
  const auto equals = [health](const char* key, std::string_view expected) {
    const auto it = health->find(key);
    // The type is checked before get_ref, which throws when the member is not a string.
    return it != health->end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  return equals("service", HEALTH_SERVICE_NAME) && equals("web_build_id", web_build_id) &&
         equals("runtime_id", runtime_id) && equals("internal_api_id", internal_api_id);
}

}  // namespace veltrin::desktop
