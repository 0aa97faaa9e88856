#pragma once

// The run routes: create, list, read, follow live, steer and delete runs.

namespace veltrin::store {
class Store;
class RunStore;
}  // namespace veltrin::store

namespace veltrin::providers {
class ProviderMap;
struct AgentAssignmentsConfig;
}  // namespace veltrin::providers

namespace veltrin::engine {
class Orchestrator;
}

namespace veltrin::risk {
class HighRiskService;
}

namespace veltrin::service {

class Application;

struct RunRouteContext {
  store::Store& store;
  store::RunStore& runs;
  engine::Orchestrator& orchestrator;
  providers::ProviderMap& providers;
  // The process's current seat assignments, used by `use_saved_assignments`.
  providers::AgentAssignmentsConfig& assignments;
  // Decides which ordinary operations a run under high-risk control accepts.
  risk::HighRiskService& high_risk;
};

// The context must outlive the application.
void add_run_routes(Application& app, RunRouteContext& context);

}  // namespace veltrin::service
