#pragma once

// The decision-record routes: brief, claims, outcomes, readiness, decision
// review, lineage, comparison and report export.

#include "service/run_routes.hpp"

namespace veltrin::service {

// Registers fixed paths under /api/runs (compare) too, so call it before
// add_run_routes. The context must outlive the application.
void add_decision_routes(Application& app, RunRouteContext& context);

// The template and output-contract catalogues.
void add_catalog_routes(Application& app);

}  // namespace veltrin::service
