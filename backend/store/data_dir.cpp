/*
 * Works out where the program keeps its data directory and database files. The rules take the
 * platform and an environment lookup as arguments, and only data_dir() ties them to the real
 * process. A configured directory goes through home expansion and then path resolution; without
 * one, the platform's conventional folder is built from its own base variable or from the home
 * directory.
 */
#include "store/data_dir.hpp"

#include "common/text.hpp"

#include <system_error>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace veltrin::store {

namespace fs = std::filesystem;

namespace {

// An empty value counts as unset: an empty base directory would silently
// put the data beside the working directory.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Last resort when the environment names no home. The branch depends on the build, not on the
// Platform argument, and an empty path means that none was found.
fs::path account_home() {
#if defined(_WIN32)
  return {};
#else
  // sysconf gives -1 when it has no suggestion, and 16384 bytes are used then. The entry's strings
  // live in this buffer, so pw_dir is copied into the returned path before the buffer goes.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return {};
#endif
}

}  // namespace

fs::path home_dir(Platform platform, const EnvLookup& env) {
  if (platform == Platform::windows) {
    if (auto profile = non_empty(env, "USERPROFILE")) return *profile;
    // The drive may be missing or empty, but HOMEPATH is required: "C:" and "\Users\a" are joined
    // as plain text into "C:\Users\a".
    auto drive = env("HOMEDRIVE");
    auto path = non_empty(env, "HOMEPATH");
    if (path) return drive.value_or("") + *path;
  } else if (auto home = non_empty(env, "HOME")) {
    return *home;
  }
  return account_home();
}

fs::path expand_home(const std::string& raw, Platform platform, const EnvLookup& env) {
  if (raw.empty() || raw.front() != '~') return raw;
  if (raw.size() == 1) return home_dir(platform, env);
  const char next = raw[1];
  const bool separator = next == '/' || (platform == Platform::windows && next == '\\');
  if (!separator) return raw;  // "~name" is left as written
  // Drops both "~" and the separator: appending "/x" instead of "x" would count as absolute and
  // replace the home directory.
  return home_dir(platform, env) / raw.substr(2);
}

fs::path resolve_path(const fs::path& path) {
  fs::path absolute = fs::absolute(path);
  std::error_code error;
  // The error code keeps a failed lookup from throwing; the path is then only tidied by its text,
  // with symbolic links left unresolved.
  fs::path canonical = fs::weakly_canonical(absolute, error);
  fs::path result = error ? absolute.lexically_normal() : canonical;
  // "/a/b/" and "/a/b" name the same directory.
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

Platform host_platform() {
#if defined(__APPLE__)
  return Platform::macos;
#elif defined(_WIN32)
  return Platform::windows;
#else
  return Platform::other;
#endif
}

fs::path resolve_data_dir(Platform platform, const EnvLookup& env) {
  if (auto configured = non_empty(env, "VELTRIN_DATA_DIR")) {
    return resolve_path(expand_home(*configured, platform, env));
  }
  const fs::path home = home_dir(platform, env);
  switch (platform) {
    case Platform::macos:
      return home / "Library" / "Application Support" / "Veltrin" / "data";
    case Platform::windows: {
      const fs::path base = non_empty(env, "LOCALAPPDATA").value_or((home / "AppData" / "Local").string());
      return base / "Veltrin" / "data";
    }
    case Platform::other: {
      const fs::path base =
          non_empty(env, "XDG_DATA_HOME").value_or((home / ".local" / "share").string());
      return base / "veltrin" / "data";
    }
  }
  return home / ".local" / "share" / "veltrin" / "data";
}

fs::path data_dir() {
  return resolve_data_dir(host_platform(), [](const char* name) { return env_value(name); });
}

fs::path database_path() { return data_dir() / DATABASE_FILE_NAME; }

fs::path checkpoint_path_for(const fs::path& main_path) {
  // Only the last extension is split off, so "a.b.sqlite3" becomes "a.b.checkpoints.sqlite3", and
  // a name without one just gains ".checkpoints".
  fs::path name = main_path.stem();
  name += ".checkpoints";
  name += main_path.extension();
  return main_path.parent_path() / name;
}

}  // namespace veltrin::store
