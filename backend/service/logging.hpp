#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace veltrin::service {

// Sets up the process's log output (standard error, level info).
void configure_logging();

// The logger of unexpected API failures, "veltrin.api".
std::shared_ptr<spdlog::logger> api_logger();

// The service's general logger, "veltrin".
std::shared_ptr<spdlog::logger> service_logger();

}  // namespace veltrin::service
