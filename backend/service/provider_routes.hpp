#pragma once

// The provider and seat-assignment routes: list, add, change, delete and
// activate provider profiles, store or remove their keys, test them, fetch
// their model catalogs, probe the local CC Switch proxy, and read or replace
// the seat assignments.

#include "providers/backend_factory.hpp"

namespace veltrin::store {
class Store;
}

namespace veltrin::providers {
class ProviderMap;
class CredentialStore;
struct AgentAssignmentsConfig;
}  // namespace veltrin::providers

namespace veltrin::service {

class Application;

struct ProviderRouteContext {
  store::Store& store;
  // The process-wide map and configuration the orchestrator shares.
  providers::ProviderMap& providers;
  providers::AgentAssignmentsConfig& assignments;
  providers::CredentialStore& credentials;
  // How the test, model and detection routes build their clients.
  providers::BackendContext backends;
};

// The context must outlive the application.
void add_provider_routes(Application& app, ProviderRouteContext& context);

}  // namespace veltrin::service
