/*
 * Answers questions about the running build from environment variables, with a search for a
 * VERSION file on disk as the second source for the version number. Nothing is cached, so each
 * call reads its variable again.
 */
#include "maintenance/version.hpp"

#include "common/text.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace veltrin::maintenance {

namespace {

std::string without_v(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(version);
}

std::vector<std::filesystem::path> version_folders() {
  std::vector<std::filesystem::path> folders;
#ifdef VELTRIN_SOURCE_ROOT
  folders.emplace_back(VELTRIN_SOURCE_ROOT);
#endif
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // Level 0 is the executable's own folder and levels 1 to 3 its ancestors: /opt/app/bin/x gives
  // /opt/app/bin, /opt/app, /opt and /. If the link cannot be read, ec is set and no folder is
  // added here.
  for (int level = 0; !ec && level <= 3 && !dir.empty(); ++level) {
    folders.push_back(dir);
    // The parent of "/" is "/" again, so without this check the root would be listed repeatedly.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return folders;
}

}  // namespace

std::string current_version() {
  const std::string from_env(trim(env_value("VELTRIN_VERSION").value_or("")));
  if (!from_env.empty()) return without_v(from_env);
  for (const std::filesystem::path& dir : version_folders()) {
    std::error_code ec;
    // The error_code form makes a folder that cannot be examined count as having no file, instead
    // of throwing.
    if (!std::filesystem::is_regular_file(dir / "VERSION", ec)) continue;
    std::ifstream file(dir / "VERSION");
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    return without_v(trim(text.str()));
  }
  return "0.0.0";
}

std::string runtime_identity() {
  const std::string value(trim(env_value("VELTRIN_RUNTIME_ID").value_or("")));
  return value.empty() ? "development" : value;
}

bool is_app_store_distribution() {
  return to_lower_ascii(trim(env_value("VELTRIN_DISTRIBUTION").value_or(""))) == "app_store";
}

}  // namespace veltrin::maintenance
