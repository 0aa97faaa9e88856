// The shell's rules that need no display: identity, tokens, destinations,
// request loading, link policy, page messages and the pairing answer.

#include "desktop/core/identity.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/page_bridge.hpp"
#include "desktop/core/pairing.hpp"
#include "desktop/core/service_files.hpp"
#include "desktop/core/shell_setup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace veltrin::desktop {
namespace {

namespace fs = std::filesystem;

// Checks the shell's decisions as plain function calls, mostly through tables of inputs and
// expected results. Nothing here opens a window or a connection; the token and log tests use a
// temporary folder, and the rest work on values in memory. Navigation and page messages keep state
// between calls, so the order of steps inside their tests matters: a request must be loaded once,
// and one chunk failure may trigger a recovery. The health tests start from the matching answer
// built here, which also carries a status key that the comparison has to ignore.
nlohmann::json good_health() {
  return {{"service", "veltrin-mobile-access"},
          {"web_build_id", "b1"},
          {"runtime_id", "source:b1"},
          {"internal_api_id", "0123456789abcdef"},
          {"status", "ok"}};
}

TEST(DesktopIdentity, HealthMatchesOnlyWithAllFourValues) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool matches;
  };
  // A wrong type counts like a wrong value: a number, a null or an erased key must be a plain
  // mismatch and must not throw out of the comparison.
  const std::vector<Case> cases = {
      {"all four and an extra key", [](nlohmann::json&) {}, true},
      {"another service", [](nlohmann::json& h) { h["service"] = "veltrin-lab"; }, false},
      {"the back end's default runtime", [](nlohmann::json& h) { h["runtime_id"] = "development"; }, false},
      {"another web build", [](nlohmann::json& h) { h["web_build_id"] = "b2"; }, false},
      {"another internal token", [](nlohmann::json& h) { h["internal_api_id"] = "fedcba9876543210"; }, false},
      {"missing runtime", [](nlohmann::json& h) { h.erase("runtime_id"); }, false},
      {"number instead of text", [](nlohmann::json& h) { h["web_build_id"] = 1; }, false},
      {"null service", [](nlohmann::json& h) { h["service"] = nullptr; }, false},
      {"empty object", [](nlohmann::json& h) { h = nlohmann::json::object(); }, false},
  };
  for (const Case& c : cases) {
    nlohmann::json health = good_health();
    c.change(health);
    EXPECT_EQ(matches_health(&health, "b1", "source:b1", "0123456789abcdef"), c.matches) << c.name;
  }
  EXPECT_FALSE(matches_health(nullptr, "b1", "source:b1", "0123456789abcdef"));
}

TEST(DesktopIdentity, HealthBodiesThatAreNotObjectsNeverMatch) {
  EXPECT_FALSE(parse_health_body("not json").has_value());
  // Valid JSON of the wrong shape gets through the parser, unlike text that is not JSON, so
  // matches_health() itself has to turn the list down.
  const auto list = parse_health_body("[1,2]");
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(matches_health(&*list, "b1", "source:b1", "x"));
  const auto object = parse_health_body(good_health().dump());
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(matches_health(&*object, "b1", "source:b1", "0123456789abcdef"));
}

TEST(DesktopIdentity, PackagedIdentityIsThirtyCharactersOverRootAndVersion) {
  // Pins one full value, because a running service reports this text and a changed derivation
  // would stop the shell from recognising it. The length is 6 characters for the linux: prefix and
  // 24 hexadecimal digits, 30 together.
  EXPECT_EQ(packaged_runtime_identity("/opt/veltrin", "0.1.0"), "linux:83888ccebd49a441332b2148");
  const std::regex form("linux:[0-9a-f]{24}");
  for (const auto& [root, version] : std::vector<std::pair<std::string, std::string>>{
           {"/opt/veltrin", "0.1.0"}, {"/usr", "2.0"}, {"", ""}, {"/home/李/应用", "1.0-测试"}}) {
    const std::string identity = packaged_runtime_identity(root, version);
    EXPECT_EQ(identity.size(), 30u) << root;
    EXPECT_TRUE(std::regex_match(identity, form)) << identity;
  }
  // Moving the installation or changing its version changes the identity; the
  // zero byte keeps root and version apart.
  EXPECT_NE(packaged_runtime_identity("/opt/veltrin", "0.1.0"), packaged_runtime_identity("/opt/veltrin2", "0.1.0"));
  EXPECT_NE(packaged_runtime_identity("/opt/veltrin", "0.1.0"), packaged_runtime_identity("/opt/veltrin", "0.1.1"));
  // Joined without a separator, both pairs would read /ab1 and share one identity.
  EXPECT_NE(packaged_runtime_identity("/a", "b1"), packaged_runtime_identity("/ab", "1"));
  EXPECT_EQ(source_runtime_identity("b1"), "source:b1");
  EXPECT_EQ(internal_api_identifier(std::string(64, 'a')), "ffe054fe7ae0cb6d");
}

// Gives each test an empty folder named after the process id, with helpers that read and write raw
// bytes so that line breaks and permissions can be compared exactly.
class DesktopTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veltrin-desktop-tokens-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  static unsigned mode(const fs::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(DesktopTokens, ExistingTokenIsReadBareAndNeverRewritten) {
  const std::string token(64, 'c');
  const fs::path file = dir_ / "backend-access.token";
  write(file, "\n\n  " + token + "\n\n");
  ::chmod(file.c_str(), 0640);
  // A usable token is returned without the surrounding white space, while the file keeps its exact
  // bytes and its 0640 mode. Rewriting it could put the shell out of step with services that have
  // already read it.
  EXPECT_EQ(read_or_create_token(file), token);
  EXPECT_EQ(content(file), "\n\n  " + token + "\n\n");
  EXPECT_EQ(mode(file), 0640u);
  EXPECT_EQ(read_token(file), token);
}

TEST_F(DesktopTokens, ShortMissingOrUnreadableTokensAreReplacedOwnerOnly) {
  const std::regex fresh("[0-9a-f]{64}");
  // Three unusable starts: 31 characters, one below the minimum; an empty string, which here means
  // that no file is written; and 42 bytes that are long enough but not valid UTF-8.
  for (const std::string& before : {std::string(31, 'x'), std::string(), std::string("\xff\xfe") + std::string(40, 'a')}) {
    const fs::path file = dir_ / "desktop-access.token";
    fs::remove(file);
    if (!before.empty()) write(file, before + "\n");
    EXPECT_FALSE(read_token(file).has_value());
    const std::string token = read_or_create_token(file);
    EXPECT_TRUE(std::regex_match(token, fresh)) << token;
    EXPECT_EQ(content(file), token + "\n");
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(read_or_create_token(file), token);
  }
  EXPECT_NE(random_token(), random_token());
}

TEST_F(DesktopTokens, LengthIsCountedInCharacters) {
  const fs::path file = dir_ / "token";
  std::string wide;
  // The sign takes 3 bytes in UTF-8, so 31 of them are 93 bytes and a byte count would pass the
  // minimum of 32. One more character makes 32 and is accepted.
  for (int i = 0; i < 31; ++i) wide += "令";
  write(file, wide);
  EXPECT_FALSE(read_token(file).has_value());
  write(file, wide + "牌");
  EXPECT_EQ(read_token(file), wide + "牌");
  write(file, std::string(32, 'z') + "\n");
  EXPECT_EQ(read_token(file), std::string(32, 'z'));
}

TEST_F(DesktopTokens, LogsAppendToEarlierRuns) {
  const fs::path file = dir_ / "backend.log";
  // Opens and closes the log twice, like two runs; truncating on open would leave just the second
  // line.
  for (const char* line : {"first\n", "second\n"}) {
    const int fd = open_log(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
    ::close(fd);
  }
  EXPECT_EQ(content(file), "first\nsecond\n");
  try {
    // The log's folder is not created on demand, so a missing one becomes a ServiceError with a
    // kind to test and a text for the user.
    open_log(dir_ / "missing" / "frontend.log");
    ADD_FAILURE() << "a log in a missing folder opened";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.kind(), ServiceError::Kind::log_creation_failed);
    EXPECT_STREQ(error.what(), "Tolvanic 无法创建本机日志文件。");
  }
}

TEST(DesktopNavigation, PathsMatchTheLongestDestinationPrefix) {
  // Prefixes are compared as plain text, not by path segment, so /runsfoo counts as history. The
  // root is an exception and has to match exactly, otherwise /pair and /settings would land on
  // new_review. Case matters, as /Runs shows.
  const std::vector<std::pair<std::string, std::optional<Destination>>> cases = {
      {"/", Destination::new_review},
      {"", std::nullopt},
      {"/runs", Destination::history},
      {"/runs/abc", Destination::history},
      {"/runsfoo", Destination::history},
      {"/evaluations/3", Destination::evaluations},
      {"/settings", std::nullopt},
      {"/settings/providers/abc", Destination::providers},
      {"/settings/agents", Destination::agents},
      {"/settings/appearance", Destination::appearance},
      {"/settings/privacy", Destination::privacy},
      {"/pair", std::nullopt},
      {"/Runs", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(matching_destination(path), expected) << path;
  ASSERT_EQ(all_destinations().size(), 7u);
  EXPECT_EQ(all_destinations()[3].title, "模型连接");
  EXPECT_TRUE(all_destinations()[3].in_settings);
  EXPECT_FALSE(all_destinations()[2].in_settings);
}

TEST(DesktopNavigation, EveryGoIsANewRequestLoadedOnce) {
  NavigationModel model;
  EXPECT_EQ(model.selection(), Destination::new_review);
  EXPECT_FALSE(model.request().has_value());
  EXPECT_FALSE(model.can_go_back() || model.can_go_forward() || model.is_loading() || model.is_immersive());

  std::vector<NavigationModel::Change> changes;
  model.observe([&](NavigationModel::Change change) { changes.push_back(change); });
  RequestLoader loader;
  model.go(Destination::history);
  const NavigationRequest first = *model.request();
  EXPECT_EQ(first.url, "http://127.0.0.1:3000/runs");
  EXPECT_EQ(loader.take(model.request()), first.url);
  // The loader remembers the request it handed out, so an update that brings the same one again
  // yields nothing.
  EXPECT_EQ(loader.take(model.request()), std::nullopt) << "a repeated update reloaded the page";
  model.go(Destination::history);
  // The id tells two visits to one address apart; comparing addresses would make a second click on
  // the same entry do nothing.
  EXPECT_NE(model.request()->id, first.id);
  EXPECT_EQ(model.request()->url, first.url);
  EXPECT_EQ(loader.take(model.request()), first.url) << "the same address with a new request must load again";
  // The first go() moves the selection from new_review to history and then sets a request. The
  // second leaves the selection alone, so it adds one request notification, three in total.
  EXPECT_EQ(changes, (std::vector<NavigationModel::Change>{NavigationModel::Change::selection,
                                                           NavigationModel::Change::request,
                                                           NavigationModel::Change::request}));
  model.go(Destination::new_review);
  EXPECT_EQ(model.request()->url, "http://127.0.0.1:3000/");
  EXPECT_EQ(RequestLoader().take(std::nullopt), std::nullopt);

  // What the page reports moves the selection without a new request.
  changes.clear();
  model.set_selection_from_page(Destination::privacy);
  EXPECT_EQ(model.selection(), Destination::privacy);
  EXPECT_EQ(changes, std::vector<NavigationModel::Change>{NavigationModel::Change::selection});

  NavigationModel moved("http://127.0.0.1:45123");
  moved.go(Destination::agents);
  EXPECT_EQ(moved.request()->url, "http://127.0.0.1:45123/settings/agents");
}

TEST(DesktopNavigation, OnlyLocalPagesStayInside) {
  struct Case {
    const char* scheme;
    const char* host;
    bool has_url;
    LinkPolicy policy;
  };
  // Hosts are compared whole: a name that merely begins with the local address goes outside, and
  // so does a loopback address other than the expected one. An about page has no host and stays
  // inside; a link with no address is cancelled.
  const std::vector<Case> cases = {
      {"http", "127.0.0.1", true, LinkPolicy::inside},  {"http", "localhost", true, LinkPolicy::inside},
      {"https", "localhost", true, LinkPolicy::inside}, {"about", "", true, LinkPolicy::inside},
      {"https", "example.com", true, LinkPolicy::outside}, {"http", "127.0.0.1.example.com", true, LinkPolicy::outside},
      {"http", "127.0.0.2", true, LinkPolicy::outside}, {"mailto", "", true, LinkPolicy::outside},
      {"", "", false, LinkPolicy::cancel},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_policy(c.scheme, c.host, c.has_url), c.policy) << c.scheme << "://" << c.host;
  }
}

TEST(DesktopPageBridge, MessagesChangeImmersiveModeAndRecoverOnce) {
  using Kind = PageMessages::Effect::Kind;
  PageMessages messages;
  const auto handle = [&](const char* body) { return messages.handle(nlohmann::json::parse(body)); };
  EXPECT_EQ(handle(R"({"phase":"immersive-mode","active":true})").kind, Kind::immersive);
  EXPECT_TRUE(handle(R"({"phase":"immersive-mode","active":true})").active);
  EXPECT_FALSE(handle(R"({"phase":"immersive-mode","active":false})").active);
  // The active member has to be a JSON boolean. A missing or text value is ignored instead of
  // being read as false, which would end immersive mode by accident.
  EXPECT_EQ(handle(R"({"phase":"immersive-mode"})").kind, Kind::none);
  EXPECT_EQ(handle(R"({"phase":"immersive-mode","active":"true"})").kind, Kind::none);
  EXPECT_EQ(handle(R"({"phase":"other"})").kind, Kind::none);
  // A phase that is not text and a message that is not an object must be ignored without throwing,
  // as the page decides what is sent.
  EXPECT_EQ(handle(R"({"phase":3})").kind, Kind::none);
  EXPECT_EQ(handle(R"(["chunk-load-error"])").kind, Kind::none);
  // The page being left loses its chunk loads; that is no reason to reload it.
  const auto leaving = nlohmann::json::parse(R"({"phase":"chunk-load-error"})");
  // The second argument says that the page is being left. The failure is ignored and does not use
  // up the recovery, so the next call still reloads.
  EXPECT_EQ(messages.handle(leaving, true).kind, Kind::none);
  EXPECT_EQ(handle(R"({"phase":"chunk-load-error"})").kind, Kind::reload_from_origin);
  EXPECT_EQ(handle(R"({"phase":"chunk-load-error"})").kind, Kind::none) << "a second chunk failure reloaded again";
  const std::string_view script = injected_script();
  for (const char* piece : {"veltrinNetwork", "ChunkLoadError", "veltrin:immersive-change", "veltrin-native-shell",
                            "__VELTRIN_NATIVE__ = true", ".sidebar, .mobile-menu, .scrim { display: none !important; }",
                            "@media (max-width: 680px)"}) {
    EXPECT_NE(script.find(piece), std::string_view::npos) << piece;
  }
}

TEST(DesktopPairing, RequestCarriesTheTokenAndTheOwnOrigin) {
  const PairingRequest request = pairing_request("http://127.0.0.1:3000", std::string(64, 'd'));
  EXPECT_EQ(request.url, "http://127.0.0.1:3000/mobile-access/pair");
  // Origin and Referer both name the origin the request itself goes to. The referring page is
  // /pair, while the request is sent to /mobile-access/pair.
  EXPECT_EQ(request.headers, (HeaderList{{"Content-Type", "application/json"},
                                         {"Origin", "http://127.0.0.1:3000"},
                                         {"Referer", "http://127.0.0.1:3000/pair"}}));
  EXPECT_EQ(nlohmann::json::parse(request.body),
            (nlohmann::json{{"token", std::string(64, 'd')}, {"device", "desktop"}}));
}

TEST(DesktopPairing, OnlyAPairedAnswerWithCookiesSucceeds) {
  const HeaderList one_cookie = {{"Content-Type", "application/json"}, {"Set-Cookie", "veltrin_session=a; Path=/; HttpOnly"}};
  struct Case {
    const char* name;
    HttpReply reply;
    std::vector<std::string> cookies;
  };
  // An empty list is the failure result. The paired member must be the boolean true, not text or
  // 1; status 403 fails even with a good body; and header names match in any case, which is how
  // both cookies of the second entry are kept.
  const std::vector<Case> cases = {
      {"paired with one cookie", {true, 200, R"({"paired":true})", one_cookie}, {"veltrin_session=a; Path=/; HttpOnly"}},
      {"two cookies, both kept",
       {true, 200, R"({"paired":true,"device":"desktop"})", {{"set-cookie", "a=1; Path=/"}, {"SET-COOKIE", "b=2"}}},
       {"a=1; Path=/", "b=2"}},
      {"no cookie", {true, 200, R"({"paired":true})", {{"Content-Type", "application/json"}}}, {}},
      {"paired as text", {true, 200, R"({"paired":"true"})", one_cookie}, {}},
      {"paired false", {true, 200, R"({"paired":false})", one_cookie}, {}},
      {"paired as one", {true, 200, R"({"paired":1})", one_cookie}, {}},
      {"no paired member", {true, 200, R"({"ok":true})", one_cookie}, {}},
      {"not an object", {true, 200, R"([true])", one_cookie}, {}},
      {"not JSON", {true, 200, "paired", one_cookie}, {}},
      {"refused", {true, 403, R"({"paired":true})", one_cookie}, {}},
      {"no answer", {false, 0, "", {}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paired_cookie_lines(c.reply), c.cookies) << c.name;
}

TEST(DesktopSetup, PackagedServicesGetTheirOwnEnvironment) {
  // The inherited map holds a foreign data folder and a desktop token so that the checks on the
  // back end can show the first replaced and the second removed.
  const Environment inherited = {{"HOME", "/home/u"}, {"PATH", "/usr/bin"}, {"VELTRIN_DATA_DIR", "/elsewhere"},
                                 {"VELTRIN_DESKTOP_TOKEN", "inherited"}};
  EmbeddedValues values;
  values.locations = packaged_locations(inherited);
  values.install_root = "/opt/veltrin";
  values.version = "0.1.0";
  values.runtime_id = packaged_runtime_identity("/opt/veltrin", "0.1.0");
  values.web_build_id = "b1";
  values.internal_token = std::string(64, 'i');
  values.desktop_token = std::string(64, 'd');
  values.remote_token = std::string(64, 'r');
  const EmbeddedEnvironments environments = embedded_environments(inherited, values);

  EXPECT_EQ(environments.backend.at("VELTRIN_DATA_DIR"), "/home/u/.local/share/veltrin/data");
  EXPECT_EQ(environments.backend.at("VELTRIN_LOG_DIR"), "/home/u/.local/state/veltrin");
  EXPECT_EQ(environments.backend.at("VELTRIN_PACKAGED"), "1");
  // This value is set for the back end and is separate from the word in distribution.txt, where
  // app_store does not count as packaged.
  EXPECT_EQ(environments.backend.at("VELTRIN_DISTRIBUTION"), "app_store");
  EXPECT_EQ(environments.backend.at("VELTRIN_RUNTIME_ID"), values.runtime_id);
  EXPECT_EQ(environments.backend.at("VELTRIN_INSTALL_ROOT"), "/opt/veltrin");
  EXPECT_EQ(environments.backend.at("VELTRIN_VERSION"), "0.1.0");
  EXPECT_EQ(environments.backend.at("VELTRIN_WEB_BUILD_ID"), "b1");
  EXPECT_EQ(environments.backend.at("PATH"), "/usr/bin");
  // The remote token, the desktop token and the port belong to the page server; the back end must
  // get none of them.
  EXPECT_EQ(environments.backend.count("VELTRIN_REMOTE_TOKEN"), 0u);
  EXPECT_EQ(environments.backend.count("PORT"), 0u);
  EXPECT_EQ(environments.backend.count("VELTRIN_FRONTEND_PORT"), 0u);
  // Not even one inherited from the shell's own environment.
  EXPECT_EQ(environments.backend.count("VELTRIN_DESKTOP_TOKEN"), 0u);

  EXPECT_EQ(environments.frontend.at("VELTRIN_INTERNAL_API_TOKEN"), values.internal_token);
  EXPECT_EQ(environments.frontend.at("HOSTNAME"), "127.0.0.1");
  EXPECT_EQ(environments.frontend.at("PORT"), "3000");
  EXPECT_EQ(environments.frontend.at("NODE_ENV"), "production");
  EXPECT_EQ(environments.frontend.at("VELTRIN_DESKTOP_TOKEN"), values.desktop_token);
  EXPECT_EQ(environments.frontend.at("VELTRIN_REMOTE_TOKEN"), values.remote_token);
}

TEST(DesktopSetup, LocationsFollowTheUsersDirectoriesAndTheLauncher) {
  const Environment plain = {{"HOME", "/home/u"}};
  EXPECT_EQ(packaged_locations(plain).runtime_dir, "/home/u/.local/share/veltrin/runtime");
  // Without overrides a checkout and an installed copy use the same runtime folder, and so the
  // same token files.
  EXPECT_EQ(source_runtime_dir(plain), "/home/u/.local/share/veltrin/runtime");
  EXPECT_EQ(source_log_dir(plain), "/home/u/.local/state/veltrin");
  const Environment xdg = {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}};
  EXPECT_EQ(packaged_locations(xdg).data_dir, "/d/veltrin/data");
  EXPECT_EQ(packaged_locations(xdg).log_dir, "/s/veltrin");
  const Environment moved = {{"HOME", "/home/u"}, {"VELTRIN_DATA_DIR", "~/work/data"}, {"VELTRIN_LOG_DIR", "/l"}};
  // The tilde is expanded with HOME, giving /home/u/work/data, and runtime is a sibling of that
  // data folder, hence /home/u/work/runtime.
  EXPECT_EQ(source_runtime_dir(moved), "/home/u/work/runtime");
  EXPECT_EQ(source_log_dir(moved), "/l");

  const ShellSettings defaults = ShellSettings::from({});
  EXPECT_EQ(defaults.origin(), "http://127.0.0.1:3000");
  EXPECT_EQ(defaults.poll_limit, 80);
  EXPECT_FALSE(defaults.backend_port.has_value());
  const ShellSettings tests = ShellSettings::from(
      {{"VELTRIN_WEB_PORT", "41000"}, {"VELTRIN_BACKEND_PORT", "41001"}, {"VELTRIN_DESKTOP_POLL_LIMIT", "6"}});
  EXPECT_EQ(tests.origin(), "http://127.0.0.1:41000");
  EXPECT_EQ(tests.backend_port, 41001);
  EXPECT_EQ(tests.poll_limit, 6);
  // 70000 is above the highest port number, 65535, so the setting is dropped and the default
  // stays.
  EXPECT_EQ(ShellSettings::from({{"VELTRIN_WEB_PORT", "70000"}}).web_port, 3000);
}

}  // namespace
}  // namespace veltrin::desktop
