#pragma once

#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"

#include <string>

namespace veltrin::store {
class Store;
}

namespace veltrin::engine {

// The provider state the service starts with.
struct ProviderStartup {
  providers::ProviderMap providers;
  std::string active_provider_id;
  providers::AgentAssignmentsConfig assignments;  // normalised to the current schema version
  // The saved configuration was upgraded: save `assignments` in the start-up
  // hook. A default configuration is never saved at start-up.
  bool persist_assignments = false;
};

// Restores the profiles from the database over the built-in catalog, picks
// the active profile, and takes the saved seat configuration when it still
// fits the profiles, else every seat on the active profile's default model.
// Reads the database only. Throws std::runtime_error when no profile has a
// default model.
ProviderStartup restore_providers_at_startup(store::Store& store);

}  // namespace veltrin::engine
