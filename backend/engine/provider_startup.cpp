/*
 * Builds the provider state in a fixed order, profiles, then the active profile, then seat
 * assignments, because later steps need earlier results.
 */
#include "engine/provider_startup.hpp"

#include "engine/assignment_resolution.hpp"
#include "providers/provider_restore.hpp"
#include "providers/provider_store.hpp"

#include <optional>
#include <utility>

namespace veltrin::engine {

ProviderStartup restore_providers_at_startup(store::Store& store) {
  ProviderStartup startup;
  startup.providers = providers::restore_provider_profiles(providers::load_providers(store));
  const providers::ProviderProfile& active = providers::select_active_profile(startup.providers);
  startup.active_provider_id = active.id;

  const std::optional<providers::AgentAssignmentsConfig> saved = providers::load_assignment_config(store);
  // Receives the optional itself; an absent configuration must count as invalid, or the
  // dereference below would be undefined.
  const bool saved_usable = providers::assignment_config_is_valid(saved, startup.providers);
  const providers::AgentAssignmentsConfig current =
      saved_usable ? *saved
                   : default_assignment_config(startup.providers, active.id, active.default_model, Mode::standard);
  startup.assignments = normalize_assignment_config(startup.providers, current);
  // The version is compared with the normalised one: saved 1 against 2 gives true, equal versions
  // give false.
  startup.persist_assignments = saved_usable && saved->schema_version < startup.assignments.schema_version;
  return startup;
}

}  // namespace veltrin::engine
