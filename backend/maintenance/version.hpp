#pragma once

// Which build is running and how it was distributed.

#include <string>

namespace veltrin::maintenance {

// VELTRIN_VERSION trimmed when not empty; otherwise the first VERSION file in
// the source checkout this was built from, then beside the executable and in
// its three nearest ancestors, trimmed; otherwise "0.0.0". One leading "v"
// is dropped.
std::string current_version();

// VELTRIN_RUNTIME_ID trimmed, or "development" when unset or blank.
std::string runtime_identity();

// VELTRIN_DISTRIBUTION, trimmed and lower-cased, is "app_store".
bool is_app_store_distribution();

}  // namespace veltrin::maintenance
