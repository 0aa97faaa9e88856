/*
 * Turns the process environment and the executable's place on disk into the paths, settings and
 * service environments the shell works with. The environment is copied once into a map, and the
 * functions after that read the map and not the process, so a caller can pass any map it likes.
 * ShellResources finds its directory first, and its other methods answer from small text files in
 * it or report nothing when there is no directory. embedded_environments comes last in the chain,
 * since it needs the locations, versions and tokens gathered before.
 */
#include "desktop/core/shell_setup.hpp"

#include "desktop/core/service_files.hpp"

#include <charconv>

extern char** environ;

namespace veltrin::desktop {

namespace fs = std::filesystem;

namespace {

// A missing variable and an empty one give the same result, so the callers below fall back to
// their defaults in both cases.
std::string value_of(const Environment& environment, const std::string& name) {
  const auto it = environment.find(name);
  return it == environment.end() ? std::string() : it->second;
}

fs::path home(const Environment& environment) {
  const std::string value = value_of(environment, "HOME");
  return value.empty() ? fs::path("/") : fs::path(value);
}

std::optional<std::string> non_empty_text(const fs::path& file) {
  auto text = read_trimmed_text(file);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<int> port_setting(const Environment& environment, const char* name) {
  const std::string text = value_of(environment, name);
  int value = 0;
  // from_chars skips no white space and takes no plus sign, and end must reach the end of the
  // text. So "3000" is accepted, while " 3000", "3000x", "0", "65536" and a number too large for
  // int all give nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Environment current_environment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string line(*entry);
    // The split is at the first equals sign, so "A=b=c" becomes A with the value "b=c". An entry
    // without a name is left out.
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    // emplace does not overwrite, so of two entries with one name the first counts.
    environment.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return environment;
}

std::vector<std::string> environment_lines(const Environment& environment) {
  std::vector<std::string> lines;
  lines.reserve(environment.size());
  for (const auto& [name, value] : environment) lines.push_back(name + "=" + value);
  return lines;
}

ShellResources ShellResources::beside(const fs::path& executable) {
  std::error_code ignored;
  const fs::path dir = executable.parent_path();
  // For /usr/bin/veltrin-desktop, dir is /usr/bin and this is /usr/lib/veltrin. The installed
  // place is tried before the build tree and counts only if it holds distribution.txt.
  const fs::path installed = dir.parent_path() / "lib" / "veltrin";
  if (fs::is_regular_file(installed / "distribution.txt", ignored)) return {installed};
  const fs::path build_tree = dir / "desktop-resources";
  if (fs::is_directory(build_tree, ignored)) return {build_tree};
  return {};
}

bool ShellResources::packaged() const {
  if (!dir) return false;
  // An unreadable file gives nullopt, which is unequal to the expected text, so the result is
  // false and not an error.
  return read_trimmed_text(*dir / "distribution.txt") == std::optional<std::string>("packaged");
}

bool ShellResources::has_project_path() const {
  std::error_code ignored;
  return dir && fs::exists(*dir / "project-path.txt", ignored);
}

std::optional<std::string> ShellResources::web_build_id() const {
  if (!dir) return std::nullopt;
  return non_empty_text(*dir / "web-build-id.txt");
}

std::optional<std::string> ShellResources::version() const {
  if (!dir) return std::nullopt;
  return non_empty_text(*dir / "version.txt");
}

std::optional<std::string> ShellResources::install_root() const {
  if (!dir) return std::nullopt;
  std::error_code error;
  // canonical follows symbolic links and needs the path to exist. /usr/lib/veltrin/../.. becomes
  // /usr, and a failure gives nullopt instead of an exception.
  const fs::path resolved = fs::canonical(*dir / ".." / "..", error);
  if (error) return std::nullopt;
  return resolved.lexically_normal().string();
}

std::optional<fs::path> ShellResources::project_path() const {
  if (!dir) return std::nullopt;
  auto text = non_empty_text(*dir / "project-path.txt");
  if (!text) return std::nullopt;
  return fs::path(*text);
}

fs::path data_home(const Environment& environment) {
  const std::string value = value_of(environment, "XDG_DATA_HOME");
  return value.empty() ? home(environment) / ".local" / "share" : fs::path(value);
}

fs::path state_home(const Environment& environment) {
  const std::string value = value_of(environment, "XDG_STATE_HOME");
  return value.empty() ? home(environment) / ".local" / "state" : fs::path(value);
}

PackagedLocations packaged_locations(const Environment& environment) {
  const fs::path root = data_home(environment) / "veltrin";
  return {root, root / "data", root / "runtime", state_home(environment) / "veltrin"};
}

fs::path source_runtime_dir(const Environment& environment) {
  std::string data_dir = value_of(environment, "VELTRIN_DATA_DIR");
  if (data_dir.empty()) return data_home(environment) / "veltrin" / "runtime";
  if (data_dir.starts_with("~")) data_dir = home(environment).string() + data_dir.substr(1);
  // The runtime directory is a sibling of the data directory: /srv/v/data gives /srv/v/runtime.
  return fs::path(data_dir).parent_path() / "runtime";
}

fs::path source_log_dir(const Environment& environment) {
  const std::string value = value_of(environment, "VELTRIN_LOG_DIR");
  return value.empty() ? state_home(environment) / "veltrin" : fs::path(value);
}

EmbeddedEnvironments embedded_environments(const Environment& inherited, const EmbeddedValues& values) {
  EmbeddedEnvironments out;
  out.backend = inherited;
  // The page tokens are the page server's alone, also when the shell inherited some.
  out.backend.erase("VELTRIN_DESKTOP_TOKEN");
  out.backend.erase("VELTRIN_REMOTE_TOKEN");
  const std::pair<const char*, std::string> shared[] = {
      {"VELTRIN_PACKAGED", "1"},
      {"VELTRIN_DISTRIBUTION", "app_store"},  // updates come from the package manager
      {"VELTRIN_DATA_DIR", values.locations.data_dir.string()},
      {"VELTRIN_LOG_DIR", values.locations.log_dir.string()},
      {"VELTRIN_INSTALL_ROOT", values.install_root},
      {"VELTRIN_VERSION", values.version},
      {"VELTRIN_RUNTIME_ID", values.runtime_id},
      {"VELTRIN_WEB_BUILD_ID", values.web_build_id},
      {"VELTRIN_INTERNAL_API_TOKEN", values.internal_token},
  };
  // Assignment through the index operator replaces inherited values, where emplace would keep
  // them.
  for (const auto& [name, value] : shared) out.backend[name] = value;
  // The back end admits page origins on the default port; a moved page server
  // has to be named.
  if (values.web_port != 3000) out.backend["VELTRIN_FRONTEND_PORT"] = std::to_string(values.web_port);
  // The copy is taken after the shared values are set, so both services agree on them. What is
  // added to the front end from here on, the page tokens included, does not reach the back end.
  out.frontend = out.backend;
  const std::pair<const char*, std::string> frontend_only[] = {
      {"HOSTNAME", "127.0.0.1"},
      {"PORT", std::to_string(values.web_port)},
      {"NODE_ENV", "production"},
      {"VELTRIN_DESKTOP_TOKEN", values.desktop_token},
      {"VELTRIN_REMOTE_TOKEN", values.remote_token},
  };
  for (const auto& [name, value] : frontend_only) out.frontend[name] = value;
  return out;
}

std::string ShellSettings::origin() const { return "http://127.0.0.1:" + std::to_string(web_port); }

ShellSettings ShellSettings::from(const Environment& environment) {
  ShellSettings settings;
  if (auto port = port_setting(environment, "VELTRIN_WEB_PORT")) settings.web_port = *port;
  settings.backend_port = port_setting(environment, "VELTRIN_BACKEND_PORT");
  // The poll limit goes through the port parser too, so it accepts 1 to 65535. Other input leaves
  // the default of 80 in place.
  if (auto limit = port_setting(environment, "VELTRIN_DESKTOP_POLL_LIMIT")) settings.poll_limit = *limit;
  return settings;
}

}  // namespace veltrin::desktop
