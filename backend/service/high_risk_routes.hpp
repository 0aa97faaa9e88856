#pragma once

// The high-risk control over HTTP: cases, facts, evidence, verification,
// review, approval, completion, override and cancellation.

namespace veltrin::store {
class Store;
class RunStore;
}  // namespace veltrin::store

namespace veltrin::engine {
class Orchestrator;
}

namespace veltrin::risk {
class HighRiskService;
}

namespace veltrin::service {

class Application;

struct HighRiskRouteContext {
  store::Store& store;
  store::RunStore& runs;
  engine::Orchestrator& orchestrator;
  risk::HighRiskService& service;
};

// The context must outlive the application.
void add_high_risk_routes(Application& app, HighRiskRouteContext& context);

}  // namespace veltrin::service
