#pragma once

// The material space (资料空间) of the retired workspace: projects and their
// sources. Reads are marked deprecated; writes answer 410 unless the legacy
// switch is on.

#include "sources/web_fetch.hpp"

namespace veltrin {
class WorkerPool;
}

namespace veltrin::store {
class RunStore;
}

namespace veltrin::sources {
class SourceStore;
}

namespace veltrin::service {

class Application;

struct ProjectRouteContext {
  sources::SourceStore& projects;
  store::RunStore& runs;
  // Uploads are read, hashed and extracted here, never on the loop.
  WorkerPool& pool;
  sources::FetchOptions fetch;
};

// The context must outlive the application.
void add_project_routes(Application& app, ProjectRouteContext& context);

}  // namespace veltrin::service
