/*
 * Builds the backend's object graph and ties its startup and shutdown to the application. assemble
 * creates the parts in order of dependency: worker pool and store, then providers and credentials,
 * the high-risk service, the orchestrator and the application, and last the hooks and routes.
 * Backend owns the parts on the heap, while they reach each other through references and raw
 * pointers, so it must outlive the hooks and route handlers. The coroutines at the top are the
 * bodies of the hooks and of the write barrier.
 */
#include "service/backend.hpp"

#include "common/worker_pool.hpp"
#include "engine/orchestrator.hpp"
#include "providers/assignment_records.hpp"
#include "providers/credential_store.hpp"
#include "providers/libsecret_backend.hpp"
#include "engine/provider_startup.hpp"
#include "providers/provider_store.hpp"
#include "providers/backend_factory.hpp"
#include "risk/high_risk_service.hpp"
#include "maintenance/update_manager.hpp"
#include "maintenance/version.hpp"
#include "service/decision_routes.hpp"
#include "service/memory_routes.hpp"
#include "service/frame_routes.hpp"
#include "service/provider_routes.hpp"
#include "service/logging.hpp"
#include "sources/source_store.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace veltrin::service {

namespace {

// Documents, uploads and name lookups: a few at a time is plenty for one user.
constexpr std::size_t WORKER_THREADS = 3;
// Bounds a name lookup made for a project source fetch to 15 seconds.
constexpr std::chrono::milliseconds FETCH_RESOLVE_TIMEOUT{15000};

boost::asio::awaitable<void> stop_workers(WorkerPool* workers) {
  // Work already handed over ends (it is bounded) while the loop still runs,
  // so its completions find the loop they return to.
  workers->join();
  co_return;
}

// A coroutine taking plain pointers keeps them in its own frame, so it does not depend on the
// captures of the lambda that started it. The other hook bodies follow the same pattern.
boost::asio::awaitable<void> persist_assignments(store::Store* store, providers::AgentAssignmentsConfig* assignments) {
  providers::save_assignment_config(*store, *assignments);
  co_return;
}

// The orchestrator's view of the high-risk service.
class HighRiskServiceGate final : public engine::HighRiskGate {
 public:
  // Keeps a reference, so the service must outlive the gate.
  explicit HighRiskServiceGate(risk::HighRiskService& service) : service_(service) {}
  void create_case(const engine::RunRecord& run, const std::string& actor) override {
    // The service gets just the run's id and question, not the engine's record, which keeps the
    // two modules' types apart.
    service_.create({run.id, run.question}, actor);
  }
  void block_due_persistence_failure(const std::string& run_id) override {
    service_.block_due_persistence_failure(run_id);
  }
  void assert_model_call_allowed(const std::string& run_id) override { service_.assert_model_call_allowed(run_id); }

 private:
  risk::HighRiskService& service_;
};

// Event numbers shown before their commit is on the disk must lie inside a
// durable reservation; it is made before the first run can publish.
boost::asio::awaitable<void> reserve_event_sequences(store::Store* store) {
  // prepare has to come before the sync; the other way round, the sync would finish without
  // covering the reservation.
  store->event_sequences().prepare();
  co_await store->durable_log().sync();
}

boost::asio::awaitable<void> await_durable(store::Store* store) { co_await store->durable_log().sync(); }

boost::asio::awaitable<void> recover_high_risk(risk::HighRiskService* service) {
  const std::vector<std::string> expired = service->recover();
  if (!expired.empty()) service_logger()->info("已使 {} 个过期的高风险审批失效", expired.size());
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

// Defaulted here, where the member types' headers are included, because unique_ptr needs a
// complete type to delete its object.
Backend::~Backend() = default;

std::unique_ptr<Backend> Backend::assemble(const BackendOptions& options) {
  std::unique_ptr<Backend> backend(new Backend());
  // Created first because the provider clients, the update manager and the source fetches all
  // share this pool.
  backend->workers_ = std::make_unique<WorkerPool>(WORKER_THREADS);
  backend->store_ = store::Store::open(options.database_path);
  backend->runs_ = std::make_unique<store::RunStore>(*backend->store_);
  backend->sources_ = std::make_unique<sources::SourceStore>(*backend->store_);
  // post queues the work on the executor and never runs it inside the call, so deferred work
  // starts after the caller has moved on.
  backend->runs_->set_deferral(
      [executor = options.executor](std::function<void()> work) { boost::asio::post(executor, std::move(work)); });
  // Restores the saved profiles against the catalog, picks the active one and
  // settles the seat assignments; fails when no profile has a default model.
  engine::ProviderStartup startup = engine::restore_providers_at_startup(*backend->store_);
  // Providers and assignments move out of the local startup result into objects of their own,
  // whose addresses stay fixed for the orchestrator and the route contexts that refer to them.
  backend->providers_ = std::make_unique<providers::ProviderMap>(std::move(startup.providers));
  backend->assignments_ = std::make_unique<providers::AgentAssignmentsConfig>(std::move(startup.assignments));
  // The decision is kept as a flag because the saving itself waits for a startup hook.
  backend->assignments_need_persist_ = startup.persist_assignments;
  backend->credentials_ =
      std::make_unique<providers::CredentialStore>(std::make_unique<providers::LibsecretBackend>());

  backend->high_risk_ =
      std::make_unique<risk::HighRiskService>(*backend->store_, risk::ReviewerTable::from_environment());
  backend->high_risk_gate_ = std::make_unique<HighRiskServiceGate>(*backend->high_risk_);

  engine::OrchestratorOptions orchestrator_options;
  // The orchestrator gets a bare pointer; the gate stays owned by backend and must exist before
  // this line.
  orchestrator_options.high_risk = backend->high_risk_gate_.get();
  orchestrator_options.checkpoint_path = backend->store_->checkpoint_path();
  providers::BackendContext backend_context;
  backend_context.client.workers = backend->workers_.get();
  // Captures the credential store rather than a secret, so the lookup happens each time a backend
  // asks for it.
  backend_context.secret = [credentials = backend->credentials_.get()](const providers::ProviderProfile& profile) {
    return credentials->get_provider_secret(profile);
  };
  // The lambda holds its own copy of the context, which must therefore be complete by now: a field
  // set later would not reach the orchestrator's backends.
  orchestrator_options.build_backend = [backend_context](const nlohmann::json& profile) {
    return providers::build_backend(profile, backend_context);
  };
  orchestrator_options.has_credential = providers::credential_lookup(*backend->credentials_);
  orchestrator_options.projects = backend->sources_.get();
  backend->preferences_ = std::make_unique<providers::PreferenceStore>(*backend->store_);
  orchestrator_options.preferences = backend->preferences_.get();
  // The options are moved away here, so each of them has to be set above this line.
  backend->orchestrator_ = std::make_unique<engine::Orchestrator>(options.executor, *backend->runs_,
                                                                  *backend->providers_, std::move(orchestrator_options));

  AppInfo info;
  info.version = maintenance::current_version();
  // Token and ports are loaded once during assembly and then belong to the application.
  BoundaryConfig boundary;
  boundary.internal_api_token = load_internal_api_token();
  boundary.trusted_frontend_ports = load_trusted_frontend_ports();
  backend->app_ = std::make_unique<Application>(std::move(info), std::move(boundary));

  engine::Orchestrator* orchestrator = backend->orchestrator_.get();
  // Write requests wait for this sync before they are answered, while read requests skip it.
  backend->app_->set_write_barrier([store = backend->store_.get()] { return await_durable(store); });
  // Registered first because recovering runs, the last startup hook, may publish events and needs
  // the reservation on disk by then.
  backend->app_->add_startup_hook([store = backend->store_.get()] { return reserve_event_sequences(store); });
  if (backend->assignments_need_persist_) {
    backend->app_->add_startup_hook([store = backend->store_.get(), assignments = backend->assignments_.get()] {
      return persist_assignments(store, assignments);
    });
  }
  // Stale approvals expire before interrupted runs are looked at.
  backend->app_->add_startup_hook([service = backend->high_risk_.get()] { return recover_high_risk(service); });
  // Comes last at startup, so resumed runs find event numbers reserved, assignments saved where
  // needed and stale approvals expired.
  backend->app_->add_startup_hook([orchestrator] { return recover_runs(orchestrator); });
  // The orchestrator shuts down before the pool is joined, since its provider clients use these
  // workers.
  backend->app_->add_shutdown_hook([orchestrator] { return shut_down_orchestrator(orchestrator); });
  backend->app_->add_shutdown_hook([workers = backend->workers_.get()] { return stop_workers(workers); });

  add_frame_routes(*backend->app_);
  // The context holds the shared parts for the handlers and is stored in backend before routes are
  // added with it. The decision and run routes use this same one.
  backend->run_routes_ = std::unique_ptr<RunRouteContext>(new RunRouteContext{
      *backend->store_, *backend->runs_, *backend->orchestrator_, *backend->providers_, *backend->assignments_,
      *backend->high_risk_});
  add_catalog_routes(*backend->app_);
  add_decision_routes(*backend->app_, *backend->run_routes_);
  backend->memory_routes_ = std::unique_ptr<MemoryRouteContext>(
      new MemoryRouteContext{*backend->store_, *backend->runs_, decisions::MemoryStore(*backend->store_)});
  add_memory_routes(*backend->app_, *backend->memory_routes_);
  add_run_routes(*backend->app_, *backend->run_routes_);
  backend->high_risk_routes_ = std::unique_ptr<HighRiskRouteContext>(new HighRiskRouteContext{
      *backend->store_, *backend->runs_, *backend->orchestrator_, *backend->high_risk_});
  add_high_risk_routes(*backend->app_, *backend->high_risk_routes_);
  // The provider routes work on the same provider map, assignments and credentials as the rest of
  // the backend, and get the context the orchestrator builds its backends from.
  backend->provider_routes_ = std::unique_ptr<ProviderRouteContext>(new ProviderRouteContext{
      *backend->store_, *backend->providers_, *backend->assignments_, *backend->credentials_, backend_context});
  add_provider_routes(*backend->app_, *backend->provider_routes_);
  backend->updates_ = std::make_unique<maintenance::UpdateManager>(options.executor, *backend->workers_);
  backend->maintenance_routes_ = std::unique_ptr<MaintenanceRouteContext>(new MaintenanceRouteContext{
      *backend->runs_, *backend->providers_, *backend->assignments_, *backend->updates_});
  add_maintenance_routes(*backend->app_, *backend->maintenance_routes_);
  sources::FetchOptions fetch;
  // Name lookups run on the worker pool, so a slow resolver does not hold up the event loop.
  fetch.resolve = sources::system_resolver(*backend->workers_, FETCH_RESOLVE_TIMEOUT);
  fetch.pool = backend->workers_.get();
  backend->project_routes_ = std::unique_ptr<ProjectRouteContext>(
      new ProjectRouteContext{*backend->sources_, *backend->runs_, *backend->workers_, std::move(fetch)});
  add_project_routes(*backend->app_, *backend->project_routes_);
  // This is the preference store the orchestrator also uses, so routes and runs go through one
  // object.
  backend->preference_routes_ = std::unique_ptr<PreferenceRouteContext>(
      new PreferenceRouteContext{*backend->store_, *backend->preferences_});
  add_preference_routes(*backend->app_, *backend->preference_routes_);
  return backend;
}

}  // namespace veltrin::service
