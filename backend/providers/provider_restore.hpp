#pragma once

// Rebuilding the provider map from saved profiles at start-up, choosing the
// active profile, and deciding whether a saved seat configuration still fits.

#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "providers/provider_profile.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrin::providers {

// Model names that earlier releases offered without the service confirming
// them. A profile may keep one only when the service itself listed it.
inline constexpr std::array<std::string_view, 8> LEGACY_UNVERIFIED_MODELS{
    "glm-5.1",    "glm-5.2",        "kimi-k3",         "kimi-k2.6",
    "gpt-5.6-sol", "kimi-k2.7-code", "deepseek-v4-pro", "deepseek-v4-flash"};

inline constexpr std::string_view NO_DEFAULT_MODEL_MESSAGE =
    "No provider with a configured default model is available";

// False only for a legacy unverified name that the profile's service did not
// list itself: the profile's models came from the service's model list, or,
// for CC Switch, from its request history.
bool model_is_verified(const ProviderProfile& profile, std::string_view model);

// The built-in catalog with the saved profiles laid over it, in the order
// given (the database's). A saved built-in takes the catalog's names, pages
// and key requirement, and loses an unverified default model; custom
// profiles follow the built-ins. A saved demo profile is ignored. Nothing is
// written back.
ProviderMap restore_provider_profiles(std::vector<ProviderProfile> saved);

// The first active profile with a default model, leaving every flag as it
// is. Failing that, a fallback (the demo profile or CC Switch, then any
// profile with a default model) becomes the only active profile, in memory.
// Throws std::runtime_error with NO_DEFAULT_MODEL_MESSAGE when no profile
// has a default model. The reference is valid until the map changes.
ProviderProfile& select_active_profile(ProviderMap& providers);

// Whether every seat and the finalizer names a model, a profile of the map,
// and a model verified for that profile. No configuration: false.
bool assignment_config_is_valid(const std::optional<AgentAssignmentsConfig>& config, const ProviderMap& providers);

}  // namespace veltrin::providers
