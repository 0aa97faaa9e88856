/*
 * Hands out two named spdlog loggers that write to standard error at level info, created on first
 * request and found again by name afterwards.
 */
#include "service/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace veltrin::service {

namespace {

std::shared_ptr<spdlog::logger> named_logger(const char* name) {
  // spdlog throws when a name is registered twice, so an existing logger is reused.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::stderr_logger_mt(name);
  logger->set_level(spdlog::level::info);
  return logger;
}

}  // namespace

void configure_logging() {
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
  spdlog::set_level(spdlog::level::info);
  named_logger("veltrin");
  named_logger("veltrin.api");
}

std::shared_ptr<spdlog::logger> api_logger() { return named_logger("veltrin.api"); }

std::shared_ptr<spdlog::logger> service_logger() { return named_logger("veltrin"); }

}  // namespace veltrin::service
