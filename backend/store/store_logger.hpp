#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace veltrin::store {

// The store's log ("veltrin.store"): the service's configured one, or one on
// standard error when nothing configured it, so no warning is ever dropped.
// Safe to call from any thread.
std::shared_ptr<spdlog::logger> store_logger();

}  // namespace veltrin::store
