#pragma once

#include <filesystem>
#include <string>

namespace veltrin::service {

// The running version: VELTRIN_VERSION, else the first VERSION file next to
// the executable or up to three folders above it, else "0.0.0"; one leading
// "v" is dropped.
std::string current_version(const std::filesystem::path& executable_dir);

// VELTRIN_RUNTIME_ID trimmed, or "development" when unset or blank.
std::string runtime_identity();

}  // namespace veltrin::service
