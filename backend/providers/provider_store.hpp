#pragma once

// Provider profiles and the seat configuration in the database: one row of
// `provider_profiles` per saved profile and the `agent_assignments` row of
// `app_settings`, each holding the record's JSON. Keys are never part of
// either.

#include "providers/assignment_records.hpp"
#include "providers/provider_profile.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace veltrin::store {
class Store;
}

namespace veltrin::providers {

inline constexpr std::string_view ASSIGNMENTS_SETTING_KEY = "agent_assignments";

// Every saved profile, in the order the rows were written. A row that no
// longer reads as a profile is skipped: one damaged row must not keep the
// service from starting.
std::vector<ProviderProfile> load_providers(store::Store& store);

// Inserts the profile's row or replaces the row with its id. Throws
// ValidationError for a profile that would not read back.
void save_provider(store::Store& store, const ProviderProfile& profile);

// Removes the row with `provider_id`; no row is no failure.
void delete_provider(store::Store& store, std::string_view provider_id);

// The saved configuration; nullopt when there is none or it does not read
// as a valid one. A configuration saved without `schema_version` is version 1.
std::optional<AgentAssignmentsConfig> load_assignment_config(store::Store& store);

// Replaces the saved configuration. Throws ValidationError for a
// configuration that would not read back.
void save_assignment_config(store::Store& store, const AgentAssignmentsConfig& config);

}  // namespace veltrin::providers
