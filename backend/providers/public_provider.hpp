#pragma once

#include "providers/provider_profile.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace veltrin::providers {

// The value of an environment variable, nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The form in which every provider route returns a profile: the stored JSON
// without `api_key_reference` and `credential_saved`, plus `api_key_env`,
// `has_api_key` and `credential_source` ("environment", "system" or "none").
// It tells whether a key is available, never the key.
nlohmann::json serialize_public_provider(const ProviderProfile& profile);
nlohmann::json serialize_public_provider(const ProviderProfile& profile, const EnvironmentLookup& environment);

}  // namespace veltrin::providers
