/*
 * Drives the diagnostics export and the update check, install and status routes through a complete
 * application, with a local release server standing in for the public one. Requests go through the
 * access boundary first and then meet the routes' own rule about the in-app header. The
 * environment is changed between requests to move from one kind of installation to another. The
 * update itself runs on the fixture's io_context, which advances only when a test runs it.
 */
#include "service/maintenance_routes.hpp"

#include "maintenance/maintenance_test_support.hpp"
#include "maintenance/release_server.hpp"
#include "maintenance/update_manager.hpp"
#include "maintenance/zip_archive.hpp"
#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "service/application.hpp"
#include "service/test_support.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <regex>

namespace veltrin::maintenance {
namespace {

namespace fs = std::filesystem;
using maintenance::testing::ReleaseServer;
using maintenance::testing::ScopedEnv;
using maintenance::testing::TempDir;
using maintenance::testing::write_file;
using veltrin::testing::api_request;
using veltrin::testing::body_json;
using veltrin::testing::handle;
using veltrin::testing::PeerReply;

// Wires the routes to a real store and update manager, but with an empty provider map and a
// launcher that only records.
class MaintenanceRoutesTest : public ::testing::Test {
 protected:
  MaintenanceRoutesTest() {
    // Clears settings the surrounding shell may hold, so that each test starts as an unpackaged
    // development run.
    env.unset("VELTRIN_DISTRIBUTION");
    env.unset("VELTRIN_UPDATE_PLATFORM");
    env.unset("VELTRIN_PACKAGED");
    env.unset("VELTRIN_INSTALL_ROOT");
    env.set("VELTRIN_VERSION", "1.0.0");
    env.set("VELTRIN_DATA_DIR", (dir.path() / "data").string());
    env.set("VELTRIN_LOG_DIR", (dir.path() / "logs").string());
    fs::create_directories(dir.path() / "data");
    store = store::Store::open(dir.path() / "data" / "veltrin.sqlite3");
    runs = std::make_unique<store::RunStore>(*store);
    assignments.finalizer.role = "finalizer";
    UpdateManagerOptions options;
    // Keeps the command instead of starting it, so reaching the end of an update launches no
    // process.
    options.launch = [this](const UpdateCommand& command) { launched.push_back(command); };
    updates = std::make_unique<UpdateManager>(io.get_executor(), options);
    context = std::make_unique<service::MaintenanceRouteContext>(
        service::MaintenanceRouteContext{*runs, providers, assignments, *updates});
    service::add_maintenance_routes(app, *context);
  }

  service::Response get(const std::string& target, bool in_app = false) {
    service::Request request = api_request("GET", target);
    if (in_app) request.headers.set("X-Veltrin-Request", "app");
    return handle(app, std::move(request));
  }
  // No value sends the request without the header, which is a different case from sending a wrong
  // one.
  service::Response install(std::optional<std::string> marker) {
    service::Request request = api_request("POST", "/api/update/install");
    if (marker) request.headers.set("X-Veltrin-Request", *marker);
    return handle(app, std::move(request));
  }

  // The message is expected twice, under error and again as detail, so both places must change
  // together.
  static void expect_refusal(const service::Response& response, int status, const std::string& code,
                             const std::string& message) {
    EXPECT_EQ(response.status, status) << response.body;
    const nlohmann::json body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["error"]["code"], code);
    EXPECT_EQ(body["error"]["message"], message);
    EXPECT_EQ(body["detail"], message);
  }

  // Members are destroyed in reverse order: the application goes before the route context, and the
  // update manager before the launched list its callback writes to and the io_context it runs on.
  ScopedEnv env;
  TempDir dir;
  ReleaseServer server;
  boost::asio::io_context io;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<store::RunStore> runs;
  providers::ProviderMap providers;
  providers::AgentAssignmentsConfig assignments;
  std::vector<UpdateCommand> launched;
  std::unique_ptr<UpdateManager> updates;
  std::unique_ptr<service::MaintenanceRouteContext> context;
  service::Application app{service::AppInfo{}, veltrin::testing::test_boundary()};
};

TEST_F(MaintenanceRoutesTest, TheExportNeedsTheInAppMarker) {
  // The header has to match exactly: "App" is refused for its capital letter, just like a missing
  // value.
  for (const std::optional<std::string>& marker : {std::optional<std::string>(), std::optional<std::string>("App"),
                                                   std::optional<std::string>("1")}) {
    service::Request request = api_request("GET", "/api/diagnostics/export");
    if (marker) request.headers.set("X-Veltrin-Request", *marker);
    expect_refusal(handle(app, std::move(request)), 403, "ACTION_NOT_ALLOWED", "只能从 Veltrin 软件内生成诊断包。");
  }
  // The boundary comes first: the marker alone opens nothing.
  service::Request anonymous = veltrin::testing::make_request("GET", "/api/diagnostics/export",
                                                               {{"X-Veltrin-Request", "app"}});
  const service::Response refused = handle(app, std::move(anonymous));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_json(refused)["error"]["code"], "INTERNAL_API_AUTH_REQUIRED");

  const service::Response response = get("/api/diagnostics/export", true);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(response.headers.get("X-Veltrin-Diagnostics-Schema"), "1");
  const std::string disposition(response.headers.get("Content-Disposition").value_or(""));
  EXPECT_TRUE(std::regex_match(disposition,
                               std::regex(R"re(attachment; filename="veltrin-diagnostics-\d{8}-\d{6}\.zip")re")))
      << disposition;
  const auto entries = maintenance::testing::read_zip(service::body_text(response));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "diagnostics.json");
  // No providers are registered, so the first seat has nothing to refer to.
  EXPECT_EQ(nlohmann::json::parse(entries[1].content)["assignments"][0]["provider_ref"], "unavailable");
}

TEST_F(MaintenanceRoutesTest, TheCheckDegradesUnlessARefreshWasForced) {
  // While the release server answers 503, a plain check still succeeds, reporting the running
  // version as the latest and the failure in check_error.
  server.peer().set_default(maintenance::testing::RELEASE_API_PATH, PeerReply::json(503, "{}"));
  service::Response response = get("/api/update/check");
  ASSERT_EQ(response.status, 200);
  nlohmann::json body = body_json(response);
  EXPECT_EQ(body["check_error"], "无法读取 GitHub 最新版本：服务返回 HTTP 503");
  EXPECT_EQ(body["latest_version"], "1.0.0");
  EXPECT_EQ(body["installation_kind"], "development");
  EXPECT_EQ(body["reason"], "暂时无法确认最新版本；当前版本仍可正常使用。");

  expect_refusal(get("/api/update/check?refresh=true"), 403, "ACTION_NOT_ALLOWED",
                 "只能从 Veltrin 软件内强制刷新版本信息。");
  // A forced refresh passes the failure on as a 503, because the caller asked for a fresh answer
  // and there is none.
  expect_refusal(get("/api/update/check?refresh=true", true), 503, "SERVICE_UNAVAILABLE",
                 "无法读取 GitHub 最新版本：服务返回 HTTP 503");

  server.publish("1.2.0", "package");
  response = get("/api/update/check?refresh=true", true);
  ASSERT_EQ(response.status, 200) << response.body;
  body = body_json(response);
  EXPECT_EQ(body["latest_version"], "1.2.0");
  EXPECT_EQ(body["update_available"], true);
  EXPECT_EQ(body["notes"], "新版说明");
  EXPECT_EQ(body["can_auto_update"], false);
  // This platform has no package of its own.
  EXPECT_EQ(body["reason"], "该版本缺少当前系统安装包或校验文件。");
  EXPECT_EQ(body["package_name"], nullptr);
  EXPECT_FALSE(body.contains("check_error"));
  // Answered from what was just fetched.
  EXPECT_EQ(body_json(get("/api/update/check"))["latest_version"], "1.2.0");
  // Three fetches: the first check, the forced refresh that failed and the one that succeeded. The
  // refresh without the header was refused before any fetch, and the last check used the stored
  // answer.
  EXPECT_EQ(server.peer().request_count(maintenance::testing::RELEASE_API_PATH), 3u);
}

// Each step removes the reason for the previous refusal, so the next one in line shows: the
// header, then the platform, then running from source.
TEST_F(MaintenanceRoutesTest, InstallRefusalsComeInTheirOrder) {
  expect_refusal(install(std::nullopt), 403, "ACTION_NOT_ALLOWED", "只能从 Veltrin 软件内启动更新。");
  expect_refusal(install("app"), 409, "STATE_CONFLICT", "当前系统暂不支持应用内安装。");
  env.set("VELTRIN_UPDATE_PLATFORM", "macos");
  expect_refusal(install("app"), 409, "STATE_CONFLICT", "源码运行模式只检查版本，不自动覆盖项目文件。");

  env.set("VELTRIN_DISTRIBUTION", "app_store");
  // Sent without the header, yet the answer is the store message, so the distribution is tested
  // before the header.
  expect_refusal(install(std::nullopt), 409, "STATE_CONFLICT", "Mac App Store 版本只能通过 App Store 更新。");
  // An unmarked forced refresh is refused for other installations; here it succeeds, since there
  // is no release to fetch.
  const service::Response check = get("/api/update/check?refresh=true");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(body_json(check)["installation_kind"], "app_store");
  // Covers the whole test: neither the refusals nor this check contacted the release server.
  EXPECT_EQ(server.peer().requests().size(), 0u);
  EXPECT_EQ(updates->state().phase, "idle");
}

TEST_F(MaintenanceRoutesTest, AnInstallStartsTheRunThatStatusFollows) {
  const fs::path installed = dir.path() / "Applications" / "Veltrin.app";
  // The installed copy has a stop script and the package below an update script, the latter stored
  // as a regular file with mode 0755.
  write_file(installed / "Contents" / "Resources" / "launcher" / "stop-veltrin.sh", "#!/bin/zsh\n");
  env.set("VELTRIN_UPDATE_PLATFORM", "macos");
  env.set("VELTRIN_PACKAGED", "1");
  env.set("VELTRIN_INSTALL_ROOT", installed.string());
  server.publish("1.2.0", write_zip({{"Veltrin-1.2.0/Veltrin.app/Contents/Resources/launcher/update-veltrin.sh",
                                      "#!/bin/zsh\n", S_IFREG | 0755, std::nullopt}}));

  const service::Response started = install("app");
  ASSERT_EQ(started.status, 200) << started.body;
  // Nothing has run the io_context yet, so the run is still in its first phase when install
  // answers, and status reports the same. The loop below then carries out one handler at a time
  // until the manager has finished.
  EXPECT_EQ(body_json(started)["phase"], "checking");
  EXPECT_EQ(body_json(get("/api/update/status"))["phase"], "checking");
  while (updates->running()) io.run_one();
  const nlohmann::json status = body_json(get("/api/update/status"));
  EXPECT_EQ(status["phase"], "restarting") << status.dump();
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["target_version"], "1.2.0");
  EXPECT_EQ(status["current_version"], "1.0.0");
  // The updater was handed over exactly once, and the phase stays at restarting because the
  // recorder does not replace the program.
  EXPECT_EQ(launched.size(), 1u);
}

}  // namespace
}  // namespace veltrin::maintenance
