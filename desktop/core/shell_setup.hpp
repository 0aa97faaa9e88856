#pragma once

// Where the shell finds its own files and puts the services' files, and the
// environment it gives the services it starts itself.
//
// Two ways to run: from a source checkout, where the launcher script of the
// checkout starts the services and writes the tokens; or from an installed
// package, where the shell starts the back end and the page server from its
// own installation, keeps their data under the user's data directory and
// their logs under the user's state directory, and stops them when it quits.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::desktop {

using Environment = std::map<std::string, std::string>;

Environment current_environment();
std::vector<std::string> environment_lines(const Environment& environment);

inline constexpr const char* LAUNCHER_NAME = "start-veltrin.sh";

// The installation's resource directory and the small files in it.
struct ShellResources {
  std::optional<std::filesystem::path> dir;

  // Installed: <prefix>/bin/veltrin-desktop with <prefix>/lib/veltrin; in a
  // build tree: desktop-resources beside the executable.
  static ShellResources beside(const std::filesystem::path& executable);

  // distribution.txt holding "packaged" selects the packaged distribution.
  bool packaged() const;
  // project-path.txt marks a source checkout's build.
  bool has_project_path() const;
  std::optional<std::string> web_build_id() const;
  std::optional<std::string> version() const;
  // The installation's root: the prefix above the resource directory, with
  // symbolic links resolved.
  std::optional<std::string> install_root() const;
  std::optional<std::filesystem::path> project_path() const;
};

// The user's data and state directories by the XDG rules.
std::filesystem::path data_home(const Environment& environment);
std::filesystem::path state_home(const Environment& environment);

struct PackagedLocations {
  std::filesystem::path app_root;     // <data home>/veltrin
  std::filesystem::path data_dir;     // app_root/data
  std::filesystem::path runtime_dir;  // app_root/runtime: the two token files
  std::filesystem::path log_dir;      // <state home>/veltrin
};
PackagedLocations packaged_locations(const Environment& environment);

// Where the checkout's launcher keeps its tokens and logs (the same rules as
// ./veltrin run).
std::filesystem::path source_runtime_dir(const Environment& environment);
std::filesystem::path source_log_dir(const Environment& environment);

inline constexpr const char* INTERNAL_TOKEN_FILE = "backend-access.token";
inline constexpr const char* DESKTOP_TOKEN_FILE = "desktop-access.token";

struct EmbeddedValues {
  PackagedLocations locations;
  std::string install_root;
  std::string version;
  std::string runtime_id;
  std::string web_build_id;
  std::string internal_token;
  std::string desktop_token;
  std::string remote_token;
  int web_port = 3000;
  std::optional<int> backend_port;  // tests move it; the back end's own default otherwise
};

struct EmbeddedEnvironments {
  Environment backend;
  Environment frontend;
};

// The shell's own environment with the service variables replacing inherited
// ones; the page server gets the desktop and remote tokens, the back end not.
EmbeddedEnvironments embedded_environments(const Environment& inherited, const EmbeddedValues& values);

// What the shell may be told by its environment (tests move the ports so they
// do not collide with a user's services, and shorten the wait).
struct ShellSettings {
  int web_port = 3000;
  std::optional<int> backend_port;
  int poll_limit = 80;

  std::string origin() const;
  static ShellSettings from(const Environment& environment);
};

}  // namespace veltrin::desktop
