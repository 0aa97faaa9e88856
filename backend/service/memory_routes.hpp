#pragma once

// The decision-memory routes: a finished run's proposals, approving and
// rejecting them, the memory library and its actions, the preview of a
// selection, and the snapshot a run was given.

#include "decisions/memory_store.hpp"

namespace veltrin::store {
class Store;
class RunStore;
}  // namespace veltrin::store

namespace veltrin::service {

class Application;

struct MemoryRouteContext {
  store::Store& store;
  store::RunStore& runs;
  // Kept for the process's life, so the library's listing reads each memory once.
  decisions::MemoryStore memory;
};

// The context must outlive the application.
void add_memory_routes(Application& app, MemoryRouteContext& context);

}  // namespace veltrin::service
