/*
 * Assembles the provider state for start-up: profiles are restored first, then the active one is
 * chosen, and the seat configuration is checked against that map or built from the active profile.
 */
#include "providers/provider_startup.hpp"

#include "providers/assignment_resolution.hpp"
#include "providers/provider_restore.hpp"
#include "providers/provider_store.hpp"

#include <optional>
#include <utility>

namespace veltrin::providers {

ProviderStartup restore_providers_at_startup(store::Store& store) {
  ProviderStartup startup;
  startup.providers = restore_provider_profiles(load_providers(store));
  // Refers into the map, so the map must not change before the last use of `active`.
  const ProviderProfile& active = select_active_profile(startup.providers);
  startup.active_provider_id = active.id;

  const std::optional<AgentAssignmentsConfig> saved = load_assignment_config(store);
  const bool saved_usable = assignment_config_is_valid(saved, startup.providers);
  const AgentAssignmentsConfig current =
      saved_usable ? *saved
                   : default_assignment_config(startup.providers, active.id, active.default_model, engine::Mode::standard);
  startup.assignments = normalize_assignment_config(startup.providers, current);
  // A default built here is not flagged for saving.
  startup.persist_assignments = saved_usable && saved->schema_version < startup.assignments.schema_version;
  return startup;
}

}  // namespace veltrin::providers
