/*
 * Finds the version and runtime identity the service reports, preferring environment variables to
 * files and fixed defaults.
 */
#include "service/app_info.hpp"

#include "common/text.hpp"

#include <fstream>
#include <sstream>

namespace veltrin::service {

namespace {

std::string without_v(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(version);
}

}  // namespace

std::string current_version(const std::filesystem::path& executable_dir) {
  const std::string from_env(trim(env_value("VELTRIN_VERSION").value_or("")));
  if (!from_env.empty()) return without_v(from_env);
  std::filesystem::path dir = executable_dir;
  // Four folders are tried at most: from /a/b/c/d these are /a/b/c/d, /a/b/c, /a/b and /a.
  for (int level = 0; level <= 3 && !dir.empty(); ++level) {
    std::ifstream file(dir / "VERSION");
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      return without_v(trim(text.str()));
    }
    // The parent of a root folder is the root itself, so the walk stops there instead of testing
    // it again.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return "0.0.0";
}

std::string runtime_identity() {
  const std::string value(trim(env_value("VELTRIN_RUNTIME_ID").value_or("")));
  return value.empty() ? "development" : value;
}

}  // namespace veltrin::service
