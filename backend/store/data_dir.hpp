#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrin::store {

inline constexpr const char* DATABASE_FILE_NAME = "veltrin.sqlite3";

enum class Platform { macos, windows, other };

// The platform this program was built for.
Platform host_platform();

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The user's home directory: HOME (on Windows USERPROFILE, then HOMEDRIVE
// and HOMEPATH), else the account's own.
std::filesystem::path home_dir(Platform platform, const EnvLookup& env);

// "~" and "~/..." with the home directory; anything else as written.
std::filesystem::path expand_home(const std::string& raw, Platform platform, const EnvLookup& env);

// Absolute, with symbolic links resolved as far as the path exists, and
// without a trailing separator.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// The data directory by the rules of each platform, reading the environment
// only through `env`: VELTRIN_DATA_DIR when set and not empty (with "~"
// expanded, made absolute, symbolic links resolved), otherwise the platform's
// conventional place for per-user application data.
std::filesystem::path resolve_data_dir(Platform platform, const EnvLookup& env);

// The data directory of this process, resolved anew on every call.
std::filesystem::path data_dir();

// The main database file inside data_dir().
std::filesystem::path database_path();

// The workflow checkpoint database beside `main_path`:
// "/d/veltrin.sqlite3" -> "/d/veltrin.checkpoints.sqlite3".
std::filesystem::path checkpoint_path_for(const std::filesystem::path& main_path);

}  // namespace veltrin::store
