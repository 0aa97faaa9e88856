/*
 * Returns the registered logger or registers one on standard error; losing that race to another
 * thread ends in a second lookup.
 */
#include "store/store_logger.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace veltrin::store {

std::shared_ptr<spdlog::logger> store_logger() {
  if (auto existing = spdlog::get("veltrin.store")) return existing;
  try {
    return spdlog::stderr_logger_mt("veltrin.store");
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get("veltrin.store");  // registered meanwhile
  }
}

}  // namespace veltrin::store
