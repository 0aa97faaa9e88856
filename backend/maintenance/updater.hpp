#pragma once

// Versions, the kind of installation, and what a published release offers:
// the rules that decide whether this installation may update itself and from
// which package. The download and the update run are in update_manager.hpp.

#include "maintenance/release_config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrin::maintenance {

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 1073741824;   // 1 GiB
inline constexpr std::uint64_t MAX_EXTRACTED_BYTES = 2147483648;  // 2 GiB
inline constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 100000;
inline constexpr std::uint64_t MAX_CHECKSUM_BYTES = 262144;  // 256 KiB
inline constexpr int RELEASE_CACHE_SECONDS = 900;
inline constexpr std::string_view INSTALL_REQUEST_HEADER = "app";
inline constexpr const char* IN_APP_REQUEST_HEADER = "X-Veltrin-Request";
inline constexpr const char* CHECKSUM_FILE_NAME = "SHA256SUMS.txt";

// A failure of the updater; what() is the user's text.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Installation {
  std::string platform;  // "macos", "windows", "app_store" or another platform name
  std::optional<std::filesystem::path> root;
  bool packaged = false;
  bool can_auto_update = false;
  std::string reason;
};

struct Release {
  std::string version;  // without a leading "v"
  std::string tag;      // as published
  std::string page_url;
  std::string notes;
  std::optional<std::string> published_at;
  std::optional<std::string> package_name;
  std::optional<std::string> package_url;
  std::optional<std::string> checksum_url;
};

using VersionKey = std::array<std::uint64_t, 3>;

// "1.2.10" or "v1.2.10" (trimmed) as three numbers; anything else throws
// UpdateError "无法识别版本号：" followed by the text.
VersionKey version_key(std::string_view text);
bool is_newer(std::string_view candidate, std::string_view installed);

// The in-app request marker is exactly "app".
bool install_request_is_allowed(std::optional<std::string_view> header_value);

// The first of the installation rules that matches, from the environment and
// the data directory of this process.
Installation installation_info();

// "Veltrin-v<version>-macOS.zip" / "-Windows.zip"; none for other platforms.
std::optional<std::string> expected_package_name(std::string_view version, std::string_view platform);

// An https link on the release host under "/<repository>/releases/download/".
bool trusted_asset_url(std::string_view url, const ReleaseConfig& config = release_config());

// Reads a latest-release document in the GitHub Releases format. Links that
// are not trusted asset links are dropped.
Release parse_release(const nlohmann::json& document, std::string_view platform,
                      const ReleaseConfig& config = release_config());

// The check route's answers.
nlohmann::json public_update_info(const Release& release);
nlohmann::json app_store_update_info();
nlohmann::json unavailable_update_info(std::string_view error);

// The digest that a SHA256SUMS-style text gives for `file_name`, in lower case;
// UpdateError "校验文件中没有 <name>" when no line names it.
std::string parse_checksum(std::string_view text, std::string_view file_name);

}  // namespace veltrin::maintenance
