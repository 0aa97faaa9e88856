#pragma once

// Comparing and printing provider profiles in tests. Profiles built at
// different moments differ only in their timestamps, which the comparisons
// here leave out.

#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace veltrin::providers {

// GoogleTest prints failing values with this instead of raw bytes.
inline void PrintTo(const ProviderProfile& profile, std::ostream* os) { *os << to_json(profile).dump(); }

inline ProviderProfile without_times(ProviderProfile profile) {
  profile.created_at = Timestamp{};
  profile.updated_at = Timestamp{};
  return profile;
}

inline ProviderMap without_times(const ProviderMap& providers) {
  ProviderMap result;
  for (const ProviderProfile& profile : providers) result.insert_or_assign(without_times(profile));
  return result;
}

// Every seat and the finalizer on one profile's default model, as a user
// would configure them; enough for tests of storing and checking a
// configuration.
inline AgentAssignmentsConfig assignment_config_on(const ProviderMap& providers, const std::string& provider_id) {
  const ProviderProfile& provider = providers.at(provider_id);
  const auto seat = [&](const char* role) {
    AgentModelAssignment a;
    a.role = role;
    a.provider_id = provider.id;
    a.model = provider.default_model;
    a.protocol = provider.protocol_mode;
    a.timeout_seconds = provider.timeout_seconds;
    return a;
  };
  AgentAssignmentsConfig config;
  for (const char* role : {"analyst", "challenger", "builder", "observer"}) config.seats.push_back(seat(role));
  config.finalizer = seat("finalizer");
  return config;
}

}  // namespace veltrin::providers
