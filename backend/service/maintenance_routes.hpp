#pragma once

// The update routes (version check, update state, starting an update) and
// the diagnostics export.

namespace veltrin::store {
class RunStore;
}

namespace veltrin::providers {
class ProviderMap;
struct AgentAssignmentsConfig;
}  // namespace veltrin::providers

namespace veltrin::maintenance {
class UpdateManager;
}

namespace veltrin::service {

class Application;

struct MaintenanceRouteContext {
  store::RunStore& runs;
  // The process-wide provider map and seat assignments, as they are now.
  const providers::ProviderMap& providers;
  const providers::AgentAssignmentsConfig& assignments;
  maintenance::UpdateManager& updates;
};

// The context must outlive the application.
void add_maintenance_routes(Application& app, MaintenanceRouteContext& context);

}  // namespace veltrin::service
