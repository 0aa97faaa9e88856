/*
 * Holds the one release configuration of the process, filled from build-time macros on first use
 * and replaceable later.
 */
#include "maintenance/release_config.hpp"

namespace veltrin::maintenance {

namespace {

ReleaseConfig& current() {
  static ReleaseConfig config = built_in_release_config();
  return config;
}

}  // namespace

ReleaseConfig built_in_release_config() {
  ReleaseConfig config;
  config.repository = VELTRIN_RELEASE_REPOSITORY;
  config.release_api = VELTRIN_RELEASE_API;
  config.release_page = VELTRIN_RELEASE_PAGE;
  config.release_host = VELTRIN_RELEASE_HOST;
  return config;
}

// The reference is to the shared object, so a later set_release_config shows through it; copy the
// value to keep it.
const ReleaseConfig& release_config() { return current(); }

void set_release_config(ReleaseConfig config) { current() = std::move(config); }

}  // namespace veltrin::maintenance
