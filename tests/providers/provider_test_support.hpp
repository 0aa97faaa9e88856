#pragma once

// Comparing and printing provider profiles in tests. Profiles built at
// different moments differ only in their timestamps, which the comparisons
// here leave out.

#include "providers/provider_map.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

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

}  // namespace veltrin::providers
