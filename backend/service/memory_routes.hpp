#pragma once

// The decision-memory routes: a finished run's proposals, approving and
// rejecting them, the memory library and its actions, the preview of a
// selection, and the snapshot a run was given.

#include "service/run_routes.hpp"

namespace veltrin::service {

// The context must outlive the application.
void add_memory_routes(Application& app, RunRouteContext& context);

}  // namespace veltrin::service
