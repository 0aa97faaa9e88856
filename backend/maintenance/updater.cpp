/*
 * Works out whether a newer release exists, whether this installation can take it, and which files
 * it would use. installation_info() judges the local side from the environment and directories,
 * while parse_release() reduces a release document to a Release whose asset links have passed
 * trusted_asset_url(). public_update_info() joins both into the answer for the check, and
 * parse_checksum() later supplies the digest the update run compares against. Nothing is cached
 * here, so two calls can differ if the environment or the disk changes between them.
 */
#include "maintenance/updater.hpp"

#include "common/text.hpp"
#include "maintenance/version.hpp"
#include "store/data_dir.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace veltrin::maintenance {

namespace fs = std::filesystem;

namespace {

// Counted in code points, not bytes: 4000 Chinese characters of three bytes apiece may take 12000
// bytes.
constexpr std::size_t MAX_NOTES_CHARACTERS = 4000;
constexpr const char* MISSING_ASSETS_REASON = "该版本缺少当前系统安装包或校验文件。";
constexpr const char* APP_STORE_REASON = "更新由 Mac App Store 安全提供。";

// Unset and blank stay distinct: a value of spaces becomes a present, empty string. For the
// platform variable that means an unsupported platform, not a fallback to the host's.
std::optional<std::string> env_trimmed(const char* name) {
  const std::optional<std::string> value = env_value(name);
  if (!value) return std::nullopt;
  return std::string(trim(*value));
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls before
    // a lead byte. With limit 1, "é1" is cut at offset 2 and keeps both bytes of "é".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (count == limit) return std::string(text.substr(0, at));
    ++count;
  }
  return std::string(text);
}

// A member "as text": strings as they are, other scalars in their JSON form;
// missing members and null give the empty text.
std::string member_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Compares path text without touching the disk, so both paths must be resolved beforehand. Against
// /a, the path /a/b gives "b" and is inside, /c gives "../c" and is not; /a itself gives "." and
// counts as inside. An empty result means that no relative path exists.
bool is_inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

bool runs_as_installed_executable() {
  // No standalone packaging of the back end exists yet: an installation says
  // it is packaged through VELTRIN_PACKAGED.
  return false;
}

std::string installation_kind(const Installation& installation) {
  return installation.packaged ? installation.platform : std::string("development");
}

}  // namespace

// Accepts exactly three runs of decimal digits after an optional lower-case v. Suffixes such as
// "1.2.3-beta" throw, so callers also use this as a format check.
VersionKey version_key(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const auto fail = [&]() -> UpdateError { return UpdateError("无法识别版本号：" + std::string(text)); };
  std::string_view rest = trimmed;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  VersionKey key{};
  for (std::size_t part = 0; part < key.size(); ++part) {
    const std::size_t end = part + 1 < key.size() ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) throw fail();
    const std::string_view digits = rest.substr(0, end);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw fail();
    }
    // The digits were checked above, so what can still fail here is a number too large for 64
    // bits. It is rejected rather than wrapped.
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), key[part]);
    if (error != std::errc() || stop != digits.data() + digits.size()) throw fail();
    // Steps over the part and its dot. After the last part end + 1 lies past the text, and the
    // minimum keeps remove_prefix within range.
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  return key;
}

bool is_newer(std::string_view candidate, std::string_view installed) {
  // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9, which a text
  // comparison would get wrong. Equal versions are not newer, and a malformed one on either side
  // throws.
  return version_key(candidate) > version_key(installed);
}

bool install_request_is_allowed(std::optional<std::string_view> header_value) {
  // INSTALL_REQUEST_HEADER holds the expected value, not a header name. The match is
  // case-sensitive and untrimmed, and an absent header is refused.
  return header_value && *header_value == INSTALL_REQUEST_HEADER;
}

// Fills in the platform, root and packaging first, then walks a chain of rules in which the first
// obstacle supplies the reason. can_auto_update stays false unless the final branch is reached.
Installation installation_info() {
  const store::EnvLookup env = [](const char* name) { return env_value(name); };
  Installation info;
  const std::optional<std::string> platform = env_trimmed("VELTRIN_UPDATE_PLATFORM");
  if (platform) {
    info.platform = to_lower_ascii(*platform);
  } else {
    switch (store::host_platform()) {
      case store::Platform::macos: info.platform = "macos"; break;
      case store::Platform::windows: info.platform = "windows"; break;
      case store::Platform::other: info.platform = "unsupported"; break;
    }
  }
  const std::string root = env_trimmed("VELTRIN_INSTALL_ROOT").value_or("");
  // Made absolute because the update script is started with the stage as its working directory,
  // where a relative root would point somewhere else.
  if (!root.empty()) info.root = fs::absolute(store::expand_home(root, store::host_platform(), env)).lexically_normal();
  // Just the exact text "1" marks a packaged installation; this value is not trimmed, unlike the
  // two above.
  info.packaged = env_value("VELTRIN_PACKAGED") == std::optional<std::string>("1") || runs_as_installed_executable();

  std::error_code ec;
  // Tested first because it overrides the platform found above, including one set through the
  // environment. Later rules rely on earlier ones, so their order matters.
  if (is_app_store_distribution()) {
    info.platform = "app_store";
    info.reason = APP_STORE_REASON;
  } else if (info.platform != "macos" && info.platform != "windows") {
    info.reason = "当前系统暂不支持应用内安装。";
  } else if (!info.packaged || !info.root) {
    // Past this branch info.root is known to hold a value, and the directory checks below
    // dereference it without another test.
    info.reason = "源码运行模式只检查版本，不自动覆盖项目文件。";
  } else if (info.platform == "macos" &&
             ((info.root->filename() != "Tolvanic.app" && info.root->filename() != "Veltrin.app") ||
              !fs::is_directory(*info.root / "Contents" / "Resources", ec))) {
    info.reason = "没有识别到完整的Tolvanic 应用。";
  } else if (info.platform == "windows" && !fs::is_regular_file(*info.root / "runtime" / "start-veltrin.ps1", ec)) {
    info.reason = "没有识别到完整的 Windows 安装目录。";
  } else if (const fs::path data = store::data_dir(); data == store::resolve_path(*info.root) ||
                                                      is_inside(data, store::resolve_path(*info.root))) {
    // An update replaces the application directory, so user data kept in it could be lost. Both
    // paths are resolved before the comparison, as is_inside() looks at text alone.
    info.reason = "数据目录位于应用目录内部；为避免覆盖数据，请手动安装新版到独立目录。";
  } else {
    info.can_auto_update = true;
    info.reason = "可以在软件内安全下载、校验并重启更新。";
  }
  return info;
}

// The platform must already be in lower case, as installation_info() delivers it. The name has to
// equal the published asset name exactly, since parse_release() and parse_checksum() both look it
// up by equality.
std::optional<std::string> expected_package_name(std::string_view version, std::string_view platform) {
  std::string suffix;
  if (platform == "macos") {
    suffix = "macOS";
  } else if (platform == "windows") {
    suffix = "Windows";
  } else {
    return std::nullopt;
  }
  std::string name = "Veltrin-v";
  name.append(version).append("-").append(suffix).append(".zip");
  return name;
}

// Works on the parsed address rather than on the raw string, so user information or a look-alike
// host cannot pass as the release host. An empty host or repository in the configuration rejects
// every link.
bool trusted_asset_url(std::string_view url, const ReleaseConfig& config) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || config.release_host.empty() || config.repository.empty()) return false;
  const boost::urls::url_view& view = *parsed;
  if (view.scheme() != "https" || view.has_userinfo()) return false;
  // The port is part of the comparison: if the configured host has none, a link with an explicit
  // :443 is refused. Letter case is ignored for the host, but not for the path below.
  if (to_lower_ascii(view.encoded_host_and_port()) != to_lower_ascii(config.release_host)) return false;
  // The closing slash ends the match at a full path segment, so "download-old" does not pass as
  // "download".
  const std::string prefix = "/" + config.repository + "/releases/download/";
  if (!view.encoded_path().starts_with(prefix)) return false;
  // A dot segment would climb out of the repository's downloads.
  for (const std::string segment : view.segments()) {
    // segments() yields decoded text, so "%2E%2E" is caught as well as a plain "..".
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

// Throws when the tag is not a version, but tolerates missing assets: their links stay empty, and
// it is the update run that refuses them.
Release parse_release(const nlohmann::json& document, std::string_view platform, const ReleaseConfig& config) {
  Release release;
  release.tag = std::string(trim(member_text(document, "tag_name")));
  release.version = release.tag;
  if (!release.version.empty() && release.version.front() == 'v') release.version.erase(0, 1);
  // Called for its exception alone. The version later becomes part of the package name and of the
  // stage directory name, so a malformed tag has to stop here; a document that is not an object
  // fails here too, with an empty tag.
  version_key(release.version);
  release.package_name = expected_package_name(release.version, platform);

  std::vector<std::pair<std::string, std::string>> assets;
  if (document.is_object() && document.contains("assets") && document["assets"].is_array()) {
    for (const nlohmann::json& asset : document["assets"]) {
      if (!asset.is_object()) continue;
      std::string name = member_text(asset, "name");
      std::string link = member_text(asset, "browser_download_url");
      // When a name occurs twice, the later link replaces the earlier one, so a lookup has one
      // answer.
      const auto known = std::find_if(assets.begin(), assets.end(), [&](const auto& entry) { return entry.first == name; });
      if (known != assets.end()) {
        known->second = std::move(link);
      } else {
        assets.emplace_back(std::move(name), std::move(link));
      }
    }
  }
  // An asset that is missing and one whose link is refused look the same to callers: no value.
  const auto trusted_asset = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = std::find_if(assets.begin(), assets.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == assets.end() || !trusted_asset_url(it->second, config)) return std::nullopt;
    return it->second;
  };
  if (release.package_name) release.package_url = trusted_asset(*release.package_name);
  release.checksum_url = trusted_asset(CHECKSUM_FILE_NAME);

  const std::string page = member_text(document, "html_url");
  release.page_url = page.empty() ? config.release_page : page;
  release.notes = member_text(document, "body");
  // Null is treated like a missing member, so the answer carries null and not an empty text.
  if (document.is_object() && document.contains("published_at") && !document["published_at"].is_null()) {
    release.published_at = member_text(document, "published_at");
  }
  return release;
}

// Asks for the installation again on each call, so the answer reflects the present environment
// rather than the one at the time of the fetch.
nlohmann::json public_update_info(const Release& release) {
  const Installation installation = installation_info();
  const std::string installed = current_version();
  // Both links are required, since a package without its checksum file could not be verified. When
  // one is missing, that reason replaces the installation's own.
  const bool has_assets = release.package_url && release.checksum_url;
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  // The two comparisons are separate because equal versions make both false. An update can be
  // available while can_auto_update is false, for example when running from source.
  return {
      {"current_version", installed},
      {"latest_version", release.version},
      {"update_available", is_newer(release.version, installed)},
      {"current_is_newer", is_newer(installed, release.version)},
      {"can_auto_update", installation.can_auto_update && has_assets},
      {"installation_kind", installation_kind(installation)},
      {"reason", has_assets ? installation.reason : std::string(MISSING_ASSETS_REASON)},
      {"release_url", release.page_url},
      {"published_at", optional_text(release.published_at)},
      {"notes", first_characters(release.notes, MAX_NOTES_CHARACTERS)},
      {"package_name", optional_text(expected_package_name(release.version, installation.platform))},
  };
}

// Needs no release lookup: the installed version doubles as the latest, so no update is offered.
// The keys match those of public_update_info().
nlohmann::json app_store_update_info() {
  const std::string installed = current_version();
  return {
      {"current_version", installed}, {"latest_version", installed}, {"update_available", false},
      {"current_is_newer", false},    {"can_auto_update", false},    {"installation_kind", "app_store"},
      {"reason", APP_STORE_REASON},   {"release_url", ""},           {"published_at", nullptr},
      {"notes", ""},                  {"package_name", nullptr},
  };
}

// Gives a complete answer when the lookup failed. Reporting the installed version as the latest
// keeps an update from being offered, and check_error, absent from the other answers, carries the
// cause.
nlohmann::json unavailable_update_info(std::string_view error) {
  const std::string installed = current_version();
  return {
      {"current_version", installed},
      {"latest_version", installed},
      {"update_available", false},
      {"current_is_newer", false},
      {"can_auto_update", false},
      {"installation_kind", installation_kind(installation_info())},
      {"reason", "暂时无法确认最新版本；当前版本仍可正常使用。"},
      {"release_url", release_config().release_page},
      {"published_at", nullptr},
      {"notes", ""},
      {"package_name", nullptr},
      {"check_error", std::string(error)},
  };
}

// Lines that do not fit the pattern are skipped, so comments and entries for other packages do no
// harm. The first line with the exact name wins.
std::string parse_checksum(std::string_view text, std::string_view file_name) {
  const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t start = 0;
  // A last line without a newline is still read: end becomes text.size(), and start then moves one
  // past it, which stops the loop. Empty text makes one pass and ends in the error.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    // The shortest usable line has 66 characters: 64 hex digits, one space and a name of one
    // character. Requiring a space at index 64 rejects longer digests, and the size test keeps
    // these reads in range.
    if (line.size() < 66 || !std::all_of(line.begin(), line.begin() + 64, is_hex) || !is_space(line[64])) continue;
    std::size_t at = 65;
    while (at < line.size() && is_space(line[at])) ++at;
    // In the sha256sum format an asterisk before the name marks binary mode and is not part of the
    // name.
    if (at < line.size() && line[at] == '*') ++at;
    const std::string_view name = line.substr(at);
    // The whole name must match, so an entry written as "./name" is not taken for "name".
    if (name.empty() || name != file_name) continue;
    return to_lower_ascii(line.substr(0, 64));
  }
  throw UpdateError("校验文件中没有 " + std::string(file_name));
}

}  // namespace veltrin::maintenance
