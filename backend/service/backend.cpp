#include "service/backend.hpp"

#include "engine/orchestrator.hpp"
#include "providers/assignment_records.hpp"
#include "providers/credential_store.hpp"
#include "providers/libsecret_backend.hpp"
#include "providers/provider_startup.hpp"
#include "providers/provider_store.hpp"
#include "providers/backend_factory.hpp"
#include "service/app_info.hpp"
#include "service/frame_routes.hpp"
#include "service/logging.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <spdlog/spdlog.h>

namespace veltrin::service {

namespace {

boost::asio::awaitable<void> persist_assignments(store::Store* store, providers::AgentAssignmentsConfig* assignments) {
  providers::save_assignment_config(*store, *assignments);
  co_return;
}

boost::asio::awaitable<void> recover_runs(engine::Orchestrator* orchestrator) {
  const std::vector<std::string> resumed = orchestrator->recover_incomplete_runs();
  if (!resumed.empty()) service_logger()->info("已恢复 {} 个中断的审议", resumed.size());
  co_return;
}

boost::asio::awaitable<void> shut_down_orchestrator(engine::Orchestrator* orchestrator) {
  co_await orchestrator->shutdown();
}

}  // namespace

Backend::~Backend() = default;

std::unique_ptr<Backend> Backend::assemble(const BackendOptions& options) {
  std::unique_ptr<Backend> backend(new Backend());
  backend->store_ = store::Store::open(options.database_path);
  backend->runs_ = std::make_unique<store::RunStore>(*backend->store_);
  // Restores the saved profiles against the catalog, picks the active one and
  // settles the seat assignments; fails when no profile has a default model.
  providers::ProviderStartup startup = providers::restore_providers_at_startup(*backend->store_);
  backend->providers_ = std::make_unique<providers::ProviderMap>(std::move(startup.providers));
  backend->assignments_ = std::make_unique<providers::AgentAssignmentsConfig>(std::move(startup.assignments));
  backend->assignments_need_persist_ = startup.persist_assignments;
  backend->credentials_ =
      std::make_unique<providers::CredentialStore>(std::make_unique<providers::LibsecretBackend>());

  engine::OrchestratorOptions orchestrator_options;
  orchestrator_options.checkpoint_path = backend->store_->checkpoint_path();
  orchestrator_options.build_backend = providers::build_backend;
  orchestrator_options.has_credential = providers::credential_lookup(*backend->credentials_);
  backend->orchestrator_ = std::make_unique<engine::Orchestrator>(options.executor, *backend->runs_,
                                                                  *backend->providers_, std::move(orchestrator_options));

  AppInfo info;
  info.version = current_version(options.executable_dir);
  BoundaryConfig boundary;
  boundary.internal_api_token = load_internal_api_token();
  boundary.trusted_frontend_ports = load_trusted_frontend_ports();
  backend->app_ = std::make_unique<Application>(std::move(info), std::move(boundary));

  engine::Orchestrator* orchestrator = backend->orchestrator_.get();
  if (backend->assignments_need_persist_) {
    backend->app_->add_startup_hook([store = backend->store_.get(), assignments = backend->assignments_.get()] {
      return persist_assignments(store, assignments);
    });
  }
  backend->app_->add_startup_hook([orchestrator] { return recover_runs(orchestrator); });
  backend->app_->add_shutdown_hook([orchestrator] { return shut_down_orchestrator(orchestrator); });

  add_frame_routes(*backend->app_);
  backend->run_routes_ = std::unique_ptr<RunRouteContext>(new RunRouteContext{
      *backend->store_, *backend->runs_, *backend->orchestrator_, *backend->providers_, *backend->assignments_});
  add_run_routes(*backend->app_, *backend->run_routes_);
  return backend;
}

}  // namespace veltrin::service
