#pragma once

// The process-wide components of the back end, assembled once in a fixed
// order before the port is opened.

#include "service/application.hpp"
#include "service/high_risk_routes.hpp"
#include "service/maintenance_routes.hpp"
#include "service/preference_routes.hpp"
#include "service/project_routes.hpp"
#include "service/provider_routes.hpp"
#include "service/run_routes.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>

namespace veltrin::store {
class Store;
class RunStore;
}  // namespace veltrin::store

namespace veltrin::providers {
class ProviderMap;
class CredentialStore;
struct AgentAssignmentsConfig;
}

namespace veltrin::engine {
class Orchestrator;
class HighRiskGate;
}

namespace veltrin::risk {
class HighRiskService;
}

namespace veltrin::maintenance {
class UpdateManager;
}

namespace veltrin::sources {
class SourceStore;
}

namespace veltrin::service {

struct MemoryRouteContext;

struct BackendOptions {
  std::filesystem::path database_path;
  std::filesystem::path executable_dir;
  boost::asio::any_io_executor executor;
};

class Backend {
 public:
  // Any failure here ends the process before it listens.
  static std::unique_ptr<Backend> assemble(const BackendOptions& options);
  ~Backend();

  Application& app() { return *app_; }
  store::Store& store() { return *store_; }
  store::RunStore& runs() { return *runs_; }
  engine::Orchestrator& orchestrator() { return *orchestrator_; }
  risk::HighRiskService& high_risk() { return *high_risk_; }

 private:
  Backend() = default;

  // Declared first, so it stops last: its work holds none of the rest.
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::RunStore> runs_;
  std::unique_ptr<sources::SourceStore> sources_;
  std::unique_ptr<providers::ProviderMap> providers_;
  std::unique_ptr<providers::CredentialStore> credentials_;
  std::unique_ptr<providers::PreferenceStore> preferences_;
  // Built before the orchestrator that asks them, so they outlive it.
  std::unique_ptr<risk::HighRiskService> high_risk_;
  std::unique_ptr<engine::HighRiskGate> high_risk_gate_;
  std::unique_ptr<engine::Orchestrator> orchestrator_;
  std::unique_ptr<providers::AgentAssignmentsConfig> assignments_;
  bool assignments_need_persist_ = false;
  std::unique_ptr<RunRouteContext> run_routes_;
  std::unique_ptr<HighRiskRouteContext> high_risk_routes_;
  std::unique_ptr<ProviderRouteContext> provider_routes_;
  std::unique_ptr<maintenance::UpdateManager> updates_;
  std::unique_ptr<MaintenanceRouteContext> maintenance_routes_;
  std::unique_ptr<ProjectRouteContext> project_routes_;
  std::unique_ptr<MemoryRouteContext> memory_routes_;
  std::unique_ptr<PreferenceRouteContext> preference_routes_;
  std::unique_ptr<Application> app_;
};

}  // namespace veltrin::service
