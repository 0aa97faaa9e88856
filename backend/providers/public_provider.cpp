#include "providers/public_provider.hpp"

#include "common/text.hpp"
#include "providers/provider_requests.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::providers {

nlohmann::json serialize_public_provider(const ProviderProfile& profile) {
  return serialize_public_provider(profile, [](const std::string& name) { return env_value(name.c_str()); });
}

nlohmann::json serialize_public_provider(const ProviderProfile& profile, const EnvironmentLookup& environment) {
  nlohmann::json j = to_json(profile);
  j.erase("api_key_reference");
  j.erase("credential_saved");

  // A variable holding only white space supplies no key to the credential
  // lookup, so it must not be reported as one either.
  bool from_environment = false;
  if (profile.api_key_reference && may_hold_provider_key(*profile.api_key_reference)) {
    const std::optional<std::string> value = environment(*profile.api_key_reference);
    from_environment = value && !trim(*value).empty();
  }

  j["api_key_env"] = profile.api_key_reference ? nlohmann::json(*profile.api_key_reference) : nlohmann::json();
  j["has_api_key"] = from_environment || profile.credential_saved;
  j["credential_source"] = from_environment ? "environment" : profile.credential_saved ? "system" : "none";
  return j;
}

}  // namespace veltrin::providers
