/*
 * Exercises the update logic from version strings up to the JSON that describes an update. Most
 * tests run a table of cases through one free function and compare the returned value or the exact
 * UpdateError text. The installation tests depend on environment variables and on a release
 * configuration set by a global call, so their fixture prepares both for each test and puts the
 * configuration back. One release document serves the parsing tests and the update information
 * test alike.
 */
#include "maintenance/updater.hpp"

#include "common/text.hpp"
#include "maintenance/maintenance_test_support.hpp"
#include "maintenance/version.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrin::maintenance {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The host and the owner/app path recur in the literal addresses of the tests, so a change here
// has to be repeated there. The .test names are reserved and cannot belong to a real server.
ReleaseConfig test_config() {
  ReleaseConfig config;
  config.repository = "owner/app";
  config.release_api = "https://api.example.test/repos/owner/app/releases/latest";
  config.release_page = "https://releases.example.test/owner/app/releases/latest";
  config.release_host = "releases.example.test";
  return config;
}

TEST(VersionKey, ReadsThreeNumbersAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<VersionKey> key;
  };
  // Surrounding white space and one lower-case v are dropped before reading, so "vv1.2.3" still
  // has a v left and is refused. The last text checks overflow: its first number is beyond 64 bits
  // and must end in an UpdateError, not in a wrapped value or another exception type.
  const std::vector<Case> cases = {
      {"1.2.10", VersionKey{1, 2, 10}},
      {"v1.2.10", VersionKey{1, 2, 10}},
      {"  v0.0.7 \n", VersionKey{0, 0, 7}},
      {"1.2", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.key) {
      EXPECT_EQ(version_key(c.text), *c.key);
    } else {
      try {
        version_key(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const UpdateError& error) {
        EXPECT_EQ(std::string(error.what()), "无法识别版本号：" + c.text);
      }
    }
  }
}

TEST(VersionKey, ComparesNumbersNotText) {
  // As text "1.2.10" sorts before "1.2.9", because the character 1 comes before 9; as numbers 10
  // is greater than 9.
  EXPECT_TRUE(is_newer("1.2.10", "1.2.9"));
  EXPECT_TRUE(is_newer("v1.2.10", "1.2.9"));
  EXPECT_FALSE(is_newer("1.2.9", "1.2.10"));
  EXPECT_FALSE(is_newer("1.2.9", "v1.2.9"));
  EXPECT_TRUE(is_newer("2.0.0", "1.99.99"));
  EXPECT_THROW(is_newer("1.3.0-rc1", "1.2.0"), UpdateError);
}

// The marker is compared whole, with no trimming, case folding or splitting at commas: "app,app"
// fails although each part would match. Missing and empty markers are both refused.
TEST(InAppMarker, OnlyTheExactValueCounts) {
  EXPECT_TRUE(install_request_is_allowed("app"));
  EXPECT_FALSE(install_request_is_allowed(std::nullopt));
  EXPECT_FALSE(install_request_is_allowed(""));
  EXPECT_FALSE(install_request_is_allowed("App"));
  EXPECT_FALSE(install_request_is_allowed(" app"));
  EXPECT_FALSE(install_request_is_allowed("app,app"));
}

TEST(PackageName, NamesThePlatformsThatInstall) {
  EXPECT_EQ(expected_package_name("1.4.0", "macos"), "Veltrin-v1.4.0-macOS.zip");
  EXPECT_EQ(expected_package_name("1.4.0", "windows"), "Veltrin-v1.4.0-Windows.zip");
  EXPECT_EQ(expected_package_name("1.4.0", "unsupported"), std::nullopt);
  EXPECT_EQ(expected_package_name("1.4.0", "app_store"), std::nullopt);
}

TEST(TrustedAssetUrl, OnlyDownloadsOfTheRepositoryOnTheReleaseHost) {
  const ReleaseConfig config = test_config();
  const std::string base = "https://releases.example.test/owner/app/releases/download/v1.0.0/";
  struct Case {
    std::string url;
    bool trusted;
  };
  // Scheme, host with port, and repository path all have to match. A plain prefix test would not
  // do: one refused host merely starts with the release host, and appendix starts with app. The
  // address with parent steps even carries the full expected prefix, but its three steps lead from
  // /owner/app/releases/download/ back to /owner/ and so out of the repository.
  const std::vector<Case> cases = {
      {base + "Veltrin-v1.0.0-macOS.zip", true},
      {"https://RELEASES.example.test/owner/app/releases/download/v1.0.0/a.zip", true},
      {"http://releases.example.test/owner/app/releases/download/v1.0.0/a.zip", false},
      {"https://evil.example.test/owner/app/releases/download/v1.0.0/a.zip", false},
      {"https://releases.example.test.evil.test/owner/app/releases/download/v1.0.0/a.zip", false},
      {"https://releases.example.test:8443/owner/app/releases/download/v1.0.0/a.zip", false},
      {"https://user@releases.example.test/owner/app/releases/download/v1.0.0/a.zip", false},
      {"https://releases.example.test/other/app/releases/download/v1.0.0/a.zip", false},
      {"https://releases.example.test/owner/app/releases/tag/v1.0.0", false},
      {"https://releases.example.test/owner/app/releases/download/../../../other/app/a.zip", false},
      {"https://releases.example.test/owner/appendix/releases/download/v1.0.0/a.zip", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(trusted_asset_url(c.url, config), c.trusted);
  }
  ReleaseConfig with_port = config;
  with_port.release_host = "127.0.0.1:8443";
  EXPECT_TRUE(trusted_asset_url("https://127.0.0.1:8443/owner/app/releases/download/v1/a.zip", with_port));
  EXPECT_FALSE(trusted_asset_url("https://127.0.0.1/owner/app/releases/download/v1/a.zip", with_port));
}

// The irregularities are deliberate: white space around the tag, two assets of one name and a list
// element that is not an object. The order of the assets matters, because a test below changes
// index 2, the later macOS package, and erases index 3, the checksum list.
nlohmann::json release_document() {
  const std::string base = "https://releases.example.test/owner/app/releases/download/v1.4.0/";
  return {
      {"tag_name", " v1.4.0 "},
      {"html_url", "https://releases.example.test/owner/app/releases/tag/v1.4.0"},
      {"body", "修复若干问题"},
      {"published_at", "2026-11-02T10:00:00Z"},
      {"assets",
       {
           {{"name", "Veltrin-v1.4.0-macOS.zip"}, {"browser_download_url", base + "old.zip"}},
           "not an object",
           {{"name", "Veltrin-v1.4.0-macOS.zip"}, {"browser_download_url", base + "Veltrin-v1.4.0-macOS.zip"}},
           {{"name", "SHA256SUMS.txt"}, {"browser_download_url", base + "SHA256SUMS.txt"}},
       }},
  };
}

TEST(ParseRelease, ReadsTheReleaseAndItsTrustedAssets) {
  const Release release = parse_release(release_document(), "macos", test_config());
  // From " v1.4.0 " the tag loses only the spaces, while the version loses the v as well.
  EXPECT_EQ(release.version, "1.4.0");
  EXPECT_EQ(release.tag, "v1.4.0");
  EXPECT_EQ(release.page_url, "https://releases.example.test/owner/app/releases/tag/v1.4.0");
  EXPECT_EQ(release.notes, "修复若干问题");
  EXPECT_EQ(release.published_at, "2026-11-02T10:00:00Z");
  EXPECT_EQ(release.package_name, "Veltrin-v1.4.0-macOS.zip");
  // The later asset of the same name wins.
  EXPECT_EQ(release.package_url,
            "https://releases.example.test/owner/app/releases/download/v1.4.0/Veltrin-v1.4.0-macOS.zip");
  EXPECT_EQ(release.checksum_url, "https://releases.example.test/owner/app/releases/download/v1.4.0/SHA256SUMS.txt");

  // The package name is worked out from platform and version, but its address has to be found
  // among the assets. No Windows package is listed, so the name is set and the address stays
  // empty.
  const Release windows = parse_release(release_document(), "windows", test_config());
  EXPECT_EQ(windows.package_name, "Veltrin-v1.4.0-Windows.zip");
  EXPECT_EQ(windows.package_url, std::nullopt);
  const Release linux = parse_release(release_document(), "unsupported", test_config());
  EXPECT_EQ(linux.package_name, std::nullopt);
  EXPECT_EQ(linux.package_url, std::nullopt);
}

TEST(ParseRelease, DropsAssetsOffTheReleaseHostAndFillsDefaults) {
  nlohmann::json document = release_document();
  // Only the host is wrong in this address. The package address must come out empty although the
  // earlier asset of the same name still points to the release host: the later entry counts even
  // when it is refused, and the old one does not come back.
  document["assets"][2]["browser_download_url"] = "https://mirror.example.test/owner/app/releases/download/v1.4.0/x.zip";
  document["assets"].erase(3);
  document.erase("html_url");
  document.erase("body");
  document.erase("published_at");
  const Release release = parse_release(document, "macos", test_config());
  EXPECT_EQ(release.package_url, std::nullopt);
  EXPECT_EQ(release.checksum_url, std::nullopt);
  EXPECT_EQ(release.page_url, test_config().release_page);
  EXPECT_EQ(release.notes, "");
  EXPECT_EQ(release.published_at, std::nullopt);
}

TEST(ParseRelease, RefusesATagThatIsNoVersion) {
  // A null or a number must be refused with the same error type as bad text, so that a malformed
  // reply does not surface as a JSON type error.
  for (const nlohmann::json& tag : {nlohmann::json("nightly"), nlohmann::json(""), nlohmann::json(nullptr),
                                    nlohmann::json(12)}) {
    SCOPED_TRACE(tag.dump());
    nlohmann::json document = release_document();
    document["tag_name"] = tag;
    EXPECT_THROW(parse_release(document, "macos", test_config()), UpdateError);
  }
  EXPECT_THROW(parse_release(nlohmann::json::array(), "macos", test_config()), UpdateError);
}

// Gives each test a known starting point, whatever the shell that runs the tests has set: running
// version 1.0.0, a data directory beside the install roots, and the test release configuration.
// Tests then add what their rule needs.
class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest() {
    for (const char* name : {"VELTRIN_DISTRIBUTION", "VELTRIN_UPDATE_PLATFORM", "VELTRIN_PACKAGED",
                             "VELTRIN_INSTALL_ROOT", "VELTRIN_VERSION"}) {
      env.unset(name);
    }
    env.set("VELTRIN_DATA_DIR", (dir.path() / "data").string());
    env.set("VELTRIN_VERSION", "1.0.0");
    set_release_config(test_config());
  }
  // The configuration outlives the fixture object, so the built-in one is put back for tests that
  // run later in the same process.
  ~InstallationTest() override { set_release_config(built_in_release_config()); }

  // Creates the Contents/Resources directory without which a bundle is not recognised as complete.
  // Calling it again for the same name is harmless, which the table below relies on when several
  // cases share one bundle.
  fs::path mac_app(const std::string& name) {
    const fs::path app = dir.path() / "Applications" / name;
    fs::create_directories(app / "Contents" / "Resources");
    return app;
  }
  fs::path windows_root() {
    const fs::path root = dir.path() / "Programs" / "Veltrin";
    write_file(root / "runtime" / "start-veltrin.ps1", "");
    return root;
  }

  ScopedEnv env;
  TempDir dir;
};

TEST_F(InstallationTest, TheFirstMatchingRuleDecides) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> vars;  // "root" stands for a prepared layout
    std::string root;                         // "mac", "mac-other", "mac-bare", "windows", "windows-bare", ""
    std::string platform;
    bool can_auto_update;
    std::string reason;
  };
  // The rules apply in this order: store distribution, platform, packaged run with a root,
  // complete layout, data directory outside the application. The first case shows the precedence:
  // it is not marked as packaged, yet reports the store and not a source run. The platform is
  // trimmed and lower-cased, so " Linux " becomes "linux", but VELTRIN_PACKAGED must be exactly 1.
  const std::vector<Case> cases = {
      {"app store", {{"VELTRIN_DISTRIBUTION", " App_Store "}, {"VELTRIN_UPDATE_PLATFORM", "macos"}}, "mac",
       "app_store", false, "更新由 Mac App Store 安全提供。"},
      {"linux by default", {{"VELTRIN_PACKAGED", "1"}}, "mac", "unsupported", false, "当前系统暂不支持应用内安装。"},
      {"another platform", {{"VELTRIN_UPDATE_PLATFORM", " Linux "}, {"VELTRIN_PACKAGED", "1"}}, "mac", "linux",
       false, "当前系统暂不支持应用内安装。"},
      {"source run", {{"VELTRIN_UPDATE_PLATFORM", "macos"}}, "mac", "macos", false,
       "源码运行模式只检查版本，不自动覆盖项目文件。"},
      {"packaged must be exactly 1", {{"VELTRIN_UPDATE_PLATFORM", "macos"}, {"VELTRIN_PACKAGED", "true"}}, "mac",
       "macos", false, "源码运行模式只检查版本，不自动覆盖项目文件。"},
      {"no root", {{"VELTRIN_UPDATE_PLATFORM", "macos"}, {"VELTRIN_PACKAGED", "1"}}, "", "macos", false,
       "源码运行模式只检查版本，不自动覆盖项目文件。"},
      {"foreign bundle name", {{"VELTRIN_UPDATE_PLATFORM", "macos"}, {"VELTRIN_PACKAGED", "1"}}, "mac-other",
       "macos", false, "没有识别到完整的Tolvanic 应用。"},
      {"bundle without resources", {{"VELTRIN_UPDATE_PLATFORM", "macos"}, {"VELTRIN_PACKAGED", "1"}}, "mac-bare",
       "macos", false, "没有识别到完整的Tolvanic 应用。"},
      {"windows without launcher", {{"VELTRIN_UPDATE_PLATFORM", "windows"}, {"VELTRIN_PACKAGED", "1"}},
       "windows-bare", "windows", false, "没有识别到完整的 Windows 安装目录。"},
      {"data inside the app", {{"VELTRIN_UPDATE_PLATFORM", "macos"}, {"VELTRIN_PACKAGED", "1"}}, "mac-data",
       "macos", false, "数据目录位于应用目录内部；为避免覆盖数据，请手动安装新版到独立目录。"},
      {"macos installs", {{"VELTRIN_UPDATE_PLATFORM", "MacOS"}, {"VELTRIN_PACKAGED", "1"}}, "mac", "macos", true,
       "可以在软件内安全下载、校验并重启更新。"},
      {"windows installs", {{"VELTRIN_UPDATE_PLATFORM", "windows"}, {"VELTRIN_PACKAGED", "1"}}, "windows",
       "windows", true, "可以在软件内安全下载、校验并重启更新。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The variables of a case have to be undone before the next one: "source run" needs
    // VELTRIN_PACKAGED absent although the case before it sets it to 1.
    ScopedEnv scoped;
    for (const auto& [name, value] : c.vars) scoped.set(name, value);
    fs::path root;
    if (c.root == "mac" || c.root == "mac-data") root = mac_app("Veltrin.app");
    if (c.root == "mac-other") root = mac_app("Other.app");
    if (c.root == "mac-bare") {
      root = dir.path() / "Bare" / "Veltrin.app";
      fs::create_directories(root);
    }
    if (c.root == "windows") root = windows_root();
    if (c.root == "windows-bare") {
      root = dir.path() / "EmptyWindows";
      fs::create_directories(root);
    }
    if (c.root == "mac-data") scoped.set("VELTRIN_DATA_DIR", (root / "Contents" / "data").string());
    if (!root.empty()) scoped.set("VELTRIN_INSTALL_ROOT", root.string());
    const Installation info = installation_info();
    EXPECT_EQ(info.platform, c.platform);
    EXPECT_EQ(info.can_auto_update, c.can_auto_update);
    EXPECT_EQ(info.reason, c.reason);
    // The root is reported for refused installations too, for example for Other.app.
    if (!root.empty()) {
      EXPECT_EQ(info.root, root);
    }
  }
}

TEST_F(InstallationTest, UpdateInformationFollowsTheReleaseAndTheInstallation) {
  env.set("VELTRIN_UPDATE_PLATFORM", "macos");
  env.set("VELTRIN_PACKAGED", "1");
  env.set("VELTRIN_INSTALL_ROOT", mac_app("Veltrin.app").string());
  Release release = parse_release(release_document(), "macos", test_config());
  // The notes are cut to 4000 characters, not bytes: 3999 letters plus four Chinese characters
  // make 4003, and the first Chinese character, three bytes in UTF-8, has to come through whole as
  // number 4000.
  release.notes = std::string(3999, 'a') + "更多说明";
  nlohmann::json info = public_update_info(release);
  EXPECT_EQ(info["current_version"], "1.0.0");
  EXPECT_EQ(info["latest_version"], "1.4.0");
  EXPECT_EQ(info["update_available"], true);
  EXPECT_EQ(info["current_is_newer"], false);
  EXPECT_EQ(info["can_auto_update"], true);
  EXPECT_EQ(info["installation_kind"], "macos");
  EXPECT_EQ(info["reason"], "可以在软件内安全下载、校验并重启更新。");
  EXPECT_EQ(info["package_name"], "Veltrin-v1.4.0-macOS.zip");
  EXPECT_EQ(info["notes"], std::string(3999, 'a') + "更");
  EXPECT_FALSE(info.contains("check_error"));

  // A package on another host counts as no package.
  release.package_url.reset();
  // The installation still allows updating, but there is no package address to install from, so
  // the reason now comes from the release.
  info = public_update_info(release);
  EXPECT_EQ(info["can_auto_update"], false);
  EXPECT_EQ(info["reason"], "该版本缺少当前系统安装包或校验文件。");

  env.set("VELTRIN_VERSION", "v2.0.0");
  env.unset("VELTRIN_PACKAGED");
  info = public_update_info(release);
  EXPECT_EQ(info["update_available"], false);
  EXPECT_EQ(info["current_is_newer"], true);
  EXPECT_EQ(info["installation_kind"], "development");

  // With no release to read, the running version stands in for the latest one, here without the v
  // of the variable, and the link falls back to the configured page.
  const nlohmann::json unavailable = unavailable_update_info("无法读取 GitHub 最新版本：断开");
  EXPECT_EQ(unavailable["latest_version"], "2.0.0");
  EXPECT_EQ(unavailable["release_url"], test_config().release_page);
  EXPECT_EQ(unavailable["check_error"], "无法读取 GitHub 最新版本：断开");
  EXPECT_EQ(unavailable["reason"], "暂时无法确认最新版本；当前版本仍可正常使用。");
  const nlohmann::json store = app_store_update_info();
  EXPECT_EQ(store["installation_kind"], "app_store");
  EXPECT_EQ(store["release_url"], "");
  EXPECT_EQ(store["reason"], "更新由 Mac App Store 安全提供。");
}

TEST(CurrentVersion, TheVariableWinsAndLosesOneLeadingV) {
  ScopedEnv env;
  // Trimming leaves "vv3.1.4", and removing one v gives "v3.1.4"; the remaining v is neither
  // removed nor refused.
  env.set("VELTRIN_VERSION", "  vv3.1.4 ");
  EXPECT_EQ(current_version(), "v3.1.4");
  env.set("VELTRIN_VERSION", "  ");
  // The source checkout's own VERSION file.
  EXPECT_EQ(current_version(), std::string(trim(testing::read_file(fs::path(VELTRIN_TEST_SOURCE_ROOT) / "VERSION"))));
  env.set("VELTRIN_DISTRIBUTION", " APP_STORE ");
  EXPECT_TRUE(is_app_store_distribution());
  env.set("VELTRIN_DISTRIBUTION", "source");
  EXPECT_FALSE(is_app_store_distribution());
  env.set("VELTRIN_RUNTIME_ID", "   ");
  EXPECT_EQ(runtime_identity(), "development");
}

TEST(ParseChecksum, FindsTheLineOfTheFile) {
  const std::string digest(64, 'a');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string> digest;
  };
  // A line holds exactly 64 hexadecimal digits, white space, an optional asterisk and the file
  // name up to the end of the line. The 65-digit case matters because a search within the line
  // would still find 64 digits before the separator. Of two lines for one file the first counts,
  // so the digest of a is returned and the one of c ignored.
  const std::vector<Case> cases = {
      {"binary marker", digest + "  *Veltrin-v1.0.0-macOS.zip\n", digest},
      {"two spaces", digest + "  Veltrin-v1.0.0-macOS.zip", digest},
      {"upper case", "\r\n" + upper + " Veltrin-v1.0.0-macOS.zip\r\n", to_lower_ascii(upper)},
      {"first matching line", std::string(64, 'b') + "  other.zip\n" + digest + "  Veltrin-v1.0.0-macOS.zip\n" +
                                  std::string(64, 'c') + "  Veltrin-v1.0.0-macOS.zip\n",
       digest},
      {"another file only", digest + "  Veltrin-v1.0.0-Windows.zip\n", std::nullopt},
      {"short digest", std::string(63, 'a') + "  Veltrin-v1.0.0-macOS.zip\n", std::nullopt},
      {"long digest", std::string(65, 'a') + "  Veltrin-v1.0.0-macOS.zip\n", std::nullopt},
      {"no separator", digest + "Veltrin-v1.0.0-macOS.zip\n", std::nullopt},
      {"name with a suffix", digest + "  Veltrin-v1.0.0-macOS.zip.sig\n", std::nullopt},
      {"not hexadecimal", std::string(64, 'g') + "  Veltrin-v1.0.0-macOS.zip\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.digest) {
      EXPECT_EQ(parse_checksum(c.text, "Veltrin-v1.0.0-macOS.zip"), *c.digest);
    } else {
      try {
        parse_checksum(c.text, "Veltrin-v1.0.0-macOS.zip");
        ADD_FAILURE() << "matched";
      } catch (const UpdateError& error) {
        EXPECT_STREQ(error.what(), "校验文件中没有 Veltrin-v1.0.0-macOS.zip");
      }
    }
  }
}

}  // namespace
}  // namespace veltrin::maintenance
