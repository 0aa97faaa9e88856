/*
 * Drives the updater from start() to the command it would launch, against a local release server
 * and a private data folder, with a recording callback in place of a real process. The fixture
 * sets up an installed 1.0.0 application; a test publishes a release, bends one reply or option,
 * runs the manager on the shared test io context and checks the status, the stage folder and the
 * recorded commands. The last tests call the command builder and the detached launcher directly.
 */
#include "maintenance/update_manager.hpp"

#include "common/hashing.hpp"
#include "maintenance/detached_process.hpp"
#include "maintenance/maintenance_test_support.hpp"
#include "maintenance/release_fetch.hpp"
#include "maintenance/release_server.hpp"
#include "maintenance/zip_archive.hpp"
#include "providers/io_runner.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace veltrin::maintenance {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ReleaseServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using veltrin::testing::PeerReply;
using veltrin::testing::run_io;
using veltrin::testing::test_io;

// Has to equal the name that ReleaseServer::publish builds for 1.2.0, or the replies replaced
// under it would never be requested.
const std::string PACKAGE_NAME = "Veltrin-v1.2.0-macOS.zip";

// The smallest package the update accepts: an application folder holding its update script.
// Without the helper the .app folder is still there, so the run gets past the structure check and
// fails at the missing script instead.
std::string macos_package(bool with_helper = true) {
  std::vector<ZipEntry> entries = {
      {"Veltrin-1.2.0/Veltrin.app/Contents/Info.plist", "<plist/>", S_IFREG | 0644, std::nullopt},
  };
  if (with_helper) {
    entries.push_back({"Veltrin-1.2.0/Veltrin.app/Contents/Resources/launcher/update-veltrin.sh", "#!/bin/zsh\n",
                       S_IFREG | 0755, std::nullopt});
  }
  return write_zip(entries);
}

// Polls every 5 ms and gives up after 30 seconds without an error of its own; a caller that must
// know whether the run ended checks running() afterwards. The manager is held by pointer and has
// to outlive the wait.
boost::asio::awaitable<void> wait_until_done(const UpdateManager* manager) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (manager->running() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<Release> fetch(bool refresh) { co_return co_await fetch_release(refresh); }

// Each test gets a fresh environment, folder and server. The constructor body runs after all
// members are built, so the server already answers when the variables are set, and a test may
// still change `options` before it creates a manager.
class UpdateRunTest : public ::testing::Test {
 public:
  UpdateRunTest() {
    env.unset("VELTRIN_DISTRIBUTION");
    env.set("VELTRIN_VERSION", "1.0.0");
    // Fixes the platform, so the macOS path is tested whatever system the tests run on.
    env.set("VELTRIN_UPDATE_PLATFORM", "macos");
    env.set("VELTRIN_PACKAGED", "1");
    env.set("VELTRIN_DATA_DIR", data.string());
    installed = dir.path() / "Applications" / "Veltrin.app";
    // The stop script comes from the installed application, not from the package, so it has to
    // exist before an update can build its command.
    write_file(installed / "Contents" / "Resources" / "launcher" / "stop-veltrin.sh", "#!/bin/zsh\n");
    env.set("VELTRIN_INSTALL_ROOT", installed.string());
    options.updates_dir = data / "updates";
    // Records the command instead of starting it; a test then reads what would have run.
    options.launch = [this](const UpdateCommand& command) { launched.push_back(command); };
  }

  // Runs one update to its end and returns the final status. The first answer must already say
  // "checking", because start() only begins the work and run_io waits for it. A run that outlasts
  // the deadline shows up in the running() check.
  nlohmann::json run_update() {
    UpdateManager manager(test_io().get_executor(), options);
    const nlohmann::json started = manager.start();
    EXPECT_EQ(started["phase"], "checking");
    EXPECT_EQ(started["message"], "正在确认最新版。");
    run_io(wait_until_done(&manager));
    EXPECT_FALSE(manager.running());
    return manager.status();
  }

  // The folder of this release, named by version and platform under updates_dir. The result file
  // lies beside it, so replacing a stage does not remove the result.
  fs::path stage() const { return data / "updates" / "v1.2.0-macos"; }

  ScopedEnv env;
  TempDir dir;
  // Initialized from `dir`, so it must stay declared after it.
  fs::path data = dir.path() / "data";
  fs::path installed;
  UpdateManagerOptions options;
  std::vector<UpdateCommand> launched;
  ReleaseServer server;
};

TEST_F(UpdateRunTest, DownloadsVerifiesUnpacksAndStartsTheUpdateScript) {
  const std::string package = macos_package();
  server.publish("1.2.0", package);
  // The package link redirects, as the release service's links do.
  PeerReply redirect = PeerReply::json(302, "");
  // The target is relative, so the client has to resolve it against the server's origin. The reply
  // is registered without the query, while the count at the end includes it, which proves the
  // query was sent along.
  redirect.headers = {{"Location", "/objects/package.zip?signature=abc"}};
  server.peer().set_default(ReleaseServer::download_path("1.2.0", PACKAGE_NAME), redirect);
  server.peer().set_default("/objects/package.zip", PeerReply::json(200, package));
  // A stage left by an earlier run of the same release is replaced.
  write_file(stage() / "old.txt", "left over");

  const nlohmann::json status = run_update();
  EXPECT_EQ(status["phase"], "restarting") << status.dump();
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["message"], "更新已验证，Veltrin 即将重启。");
  EXPECT_EQ(status["target_version"], "1.2.0");
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["current_version"], "1.0.0");

  ASSERT_EQ(launched.size(), 1u);
  const fs::path app = stage() / "payload" / "Veltrin-1.2.0" / "Veltrin.app";
  // The new application and its update script come from the unpacked stage; the target and the
  // stop script come from the installation. The log stays in the stage, the result goes one level
  // up.
  EXPECT_EQ(launched[0].argv,
            (std::vector<std::string>{
                "/bin/zsh", (app / "Contents/Resources/launcher/update-veltrin.sh").string(), app.string(),
                installed.string(), (installed / "Contents/Resources/launcher/stop-veltrin.sh").string(),
                (stage() / "update.log").string(), (data / "updates" / "last-result.json").string()}));
  EXPECT_EQ(launched[0].working_dir, stage());
  EXPECT_EQ(read_file(stage() / PACKAGE_NAME), package);
  // Shows that the stage was emptied before use, not merely written over.
  EXPECT_FALSE(fs::exists(stage() / "old.txt"));
  // The 0755 stored in the ZIP entry has to survive unpacking.
  EXPECT_EQ(fs::status(app / "Contents/Resources/launcher/update-veltrin.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  // Covers the release document, the checksum file and the package, including the request made
  // after the redirect.
  for (const auto& request : server.peer().requests()) {
    EXPECT_EQ(request.headers.at("user-agent"), "Veltrin/1.0.0") << request.target;
  }
  EXPECT_EQ(server.peer().request_count("/objects/package.zip?signature=abc"), 1u);
}

// Runs the cases one after another on one fixture, so the loop first undoes what an earlier case
// changed. Each case publishes its release anew, which also replaces the replies bent before it. A
// failure must give the same text as message and as error, and must launch nothing.
TEST_F(UpdateRunTest, EveryFailureEndsInErrorWithItsMessageAndLeavesTheStage) {
  struct Case {
    std::string label;
    std::function<void(UpdateRunTest&)> arrange;
    std::string message;
    // Whether the payload folder exists after the failure. Cases that fail once the stage is
    // prepared leave it, even when the package never arrived; cases that fail while the release is
    // being chosen never create it.
    bool stage_kept;
  };
  const std::vector<Case> cases = {
      {"checksum mismatch",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         t.server.peer().set_default(ReleaseServer::download_path("1.2.0", PACKAGE_NAME),
                                     PeerReply::json(200, macos_package() + "tampered"));
       },
       "SHA256 校验失败，更新包已拒绝安装。", true},
      {"declared size over the limit",
       [](UpdateRunTest& t) {
         // One byte over: 4096 bytes are declared against a limit of 4095, so the length alone
         // stops the download.
         t.server.publish("1.2.0", std::string(4096, 'p'));
         t.options.max_download_bytes = 4095;
       },
       "更新包体积异常，已停止下载。", true},
      {"body grows over the limit",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         PeerReply endless = PeerReply::json(200, "");
         // Here the limit is met only while the body is being read, which gives a different
         // message from the declared size above.
         endless.mode = PeerReply::Mode::endless_body;
         t.server.peer().set_default(ReleaseServer::download_path("1.2.0", PACKAGE_NAME), endless);
         t.options.max_download_bytes = 3 * 1024 * 1024;
       },
       "更新包超过允许大小，已停止下载。", true},
      {"checksum file too large",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         // The published file has two lines of 76 and 91 bytes, 167 together, so a limit of 100
         // refuses it.
         t.options.max_checksum_bytes = 100;
       },
       "SHA256 校验文件体积异常，已停止更新。", true},
      {"checksum file without the package",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         // The line is well formed but names another file; the missing name must be reported, not
         // a mismatch.
         t.server.peer().set_default(ReleaseServer::download_path("1.2.0", "SHA256SUMS.txt"),
                                     PeerReply::json(200, std::string(64, 'a') + "  other.zip\n"));
       },
       "校验文件中没有 " + PACKAGE_NAME, true},
      {"missing update helper", [](UpdateRunTest& t) { t.server.publish("1.2.0", macos_package(false)); },
       "macOS 更新助手不完整。", true},
      {"missing stopper",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         fs::remove(t.installed / "Contents" / "Resources" / "launcher" / "stop-veltrin.sh");
       },
       "macOS 更新助手不完整。", true},
      {"no application in the package",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", write_zip({{"readme.txt", "x", S_IFREG | 0644, std::nullopt}}));
       },
       "macOS 更新包结构不完整。", true},
      {"unsafe package", [](UpdateRunTest& t) {
         // The entry would land outside the payload folder, so unpacking refuses it.
         t.server.publish("1.2.0", write_zip({{"../escape.txt", "x", S_IFREG | 0644, std::nullopt}}));
       },
       "更新包包含越界路径，已拒绝安装。", true},
      {"package download refused",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         t.server.peer().set_default(ReleaseServer::download_path("1.2.0", PACKAGE_NAME), PeerReply::json(404, "{}"));
       },
       "服务返回 HTTP 404", true},
      {"no checksum asset", [](UpdateRunTest& t) { t.server.publish("1.2.0", macos_package(), false); },
       "最新版缺少当前系统安装包或 SHA256 校验文件。", false},
      {"already the newest",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         t.env.set("VELTRIN_VERSION", "1.2.0");
       },
       "当前已经是最新版。", false},
      {"release service down",
       [](UpdateRunTest& t) {
         t.server.publish("1.2.0", macos_package());
         // Depends on every run asking for the release afresh: one kept from the cases before
         // would hide the 500.
         t.server.peer().set_default(testing::RELEASE_API_PATH, PeerReply::json(500, "{}"));
       },
       "无法读取 GitHub 最新版本：服务返回 HTTP 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    // Without this, a payload folder from the previous case would make the stage check
    // meaningless.
    fs::remove_all(data, ignored);
    options.max_download_bytes = MAX_DOWNLOAD_BYTES;
    options.max_checksum_bytes = MAX_CHECKSUM_BYTES;
    env.set("VELTRIN_VERSION", "1.0.0");
    // Puts back the script that the "missing stopper" case removes.
    write_file(installed / "Contents" / "Resources" / "launcher" / "stop-veltrin.sh", "#!/bin/zsh\n");
    c.arrange(*this);
    const nlohmann::json status = run_update();
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["message"], c.message);
    EXPECT_EQ(status["error"], c.message);
    EXPECT_EQ(fs::is_directory(stage() / "payload"), c.stage_kept);
    EXPECT_TRUE(launched.empty());
  }
}

// Watches a download from the side while it runs. The body is the package plus 3 MiB of zeros in
// pieces of 512 KiB, so at least seven pieces arrive, slowly enough for a 2 ms poll to see values
// in between.
TEST_F(UpdateRunTest, ProgressFollowsTheDeclaredLength) {
  // A package of many pieces, sent slowly enough to be watched.
  std::string package = macos_package();
  server.publish("1.2.0", package);
  PeerReply slow = PeerReply::json(200, package + std::string(3 * 1024 * 1024, '\0'));
  slow.mode = PeerReply::Mode::slow_body;
  slow.piece_bytes = 512 * 1024;
  slow.delay = std::chrono::milliseconds(20);
  server.peer().set_default(ReleaseServer::download_path("1.2.0", PACKAGE_NAME), slow);
  UpdateManager manager(test_io().get_executor(), options);
  manager.start();
  std::vector<int> seen;
  // The pointers are parameters, not captures: parameters are copied into the coroutine's frame,
  // while captures would stay in the lambda object and depend on its lifetime.
  const auto watch = [](const UpdateManager* watched, std::vector<int>* progress) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (watched->running()) {
      // Other phases are left out, so the numbers below describe the download alone.
      if (watched->state().phase == "downloading") progress->push_back(watched->state().progress);
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  run_io(watch(&manager, &seen));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  // Equal neighbours are fine, as several polls fall between two pieces; going backwards is not.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.back(), 0);
  // Downloading ends at 85 at most; the rest of the scale is left for the later steps, and 100
  // appears with "restarting".
  EXPECT_LE(seen.back(), 85);
  // The padded package no longer matches its checksum: the run ends there.
  EXPECT_EQ(manager.status()["message"], "SHA256 校验失败，更新包已拒绝安装。");
}

TEST_F(UpdateRunTest, AStartDuringARunOnlyAnswersTheState) {
  server.publish("1.2.0", macos_package());
  UpdateManager manager(test_io().get_executor(), options);
  manager.start();
  // Called before the first run has been waited for, so it must answer with that run's state. The
  // single release request and single launch below prove that no second run began.
  const nlohmann::json again = manager.start();
  EXPECT_EQ(again["phase"], "checking");
  run_io(wait_until_done(&manager));
  EXPECT_EQ(server.peer().request_count(testing::RELEASE_API_PATH), 1u);
  EXPECT_EQ(launched.size(), 1u);
  // After a finished run a new start runs again.
  manager.start();
  run_io(wait_until_done(&manager));
  EXPECT_EQ(launched.size(), 2u);
}

// The refusal is thrown by start() itself, before any state changes or request is sent, so the
// manager stays idle.
TEST_F(UpdateRunTest, StartRefusesAnInstallationThatCannotUpdateItself) {
  env.set("VELTRIN_UPDATE_PLATFORM", "unsupported");
  UpdateManager manager(test_io().get_executor(), options);
  try {
    manager.start();
    ADD_FAILURE() << "started";
  } catch (const UpdateError& error) {
    EXPECT_STREQ(error.what(), "当前系统暂不支持应用内安装。");
  }
  EXPECT_FALSE(manager.running());
  EXPECT_EQ(manager.status()["phase"], "idle");
  EXPECT_EQ(server.peer().requests().size(), 0u);
}

// The update script outlives the application and can report only through last-result.json.
// status() reads that file on each call and mixes a failure into its answer, while state() stays
// idle. Only an object whose status is "error" counts; anything unreadable is treated as no
// result.
TEST_F(UpdateRunTest, StatusReportsAFailedUpdateScript) {
  UpdateManager manager(test_io().get_executor(), options);
  const fs::path result = data / "updates" / "last-result.json";
  struct Case {
    std::string label;
    std::string content;
    std::string phase;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"script failed", "\xEF\xBB\xBF{\"status\":\"error\",\"message\":\"替换应用失败\"}", "error", "替换应用失败"},
      {"failed without words", R"({"status":"error","message":""})", "error", "上次更新未完成。"},
      {"succeeded", R"({"status":"ok","message":"done"})", "idle", "尚未开始更新。"},
      {"not JSON", "{status: error", "idle", "尚未开始更新。"},
      {"not an object", R"(["error"])", "idle", "尚未开始更新。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(result, c.content);
    const nlohmann::json status = manager.status();
    EXPECT_EQ(status["phase"], c.phase);
    EXPECT_EQ(status["message"], c.message);
    EXPECT_EQ(status["error"], c.phase == "error" ? nlohmann::json(c.message) : nlohmann::json(nullptr));
    EXPECT_EQ(manager.state().phase, "idle");
  }
  // A new update forgets the last result before it begins.
  write_file(result, R"({"status":"error","message":"替换应用失败"})");
  server.publish("1.2.0", macos_package());
  manager.start();
  // Checked before waiting for the run: the old result has to be gone as soon as start() returns,
  // or status() could report it during the new update.
  EXPECT_FALSE(fs::exists(result));
  // Lets the run finish before the manager it uses goes out of scope.
  run_io(wait_until_done(&manager));
}

// Counts requests to tell a kept release from a fetched one. The scripted 502 answers the first
// request, then the default reply takes over.
TEST_F(UpdateRunTest, TheReleaseIsKeptForAWhileButAFailureIsNot) {
  server.publish("1.2.0", macos_package());
  server.peer().script(testing::RELEASE_API_PATH, {PeerReply::json(502, "{}")});
  try {
    run_io(fetch(false));
    ADD_FAILURE() << "fetched";
  } catch (const UpdateError& error) {
    EXPECT_EQ(std::string(error.what()), "无法读取 GitHub 最新版本：服务返回 HTTP 502");
  }
  EXPECT_EQ(run_io(fetch(false)).version, "1.2.0");
  EXPECT_EQ(run_io(fetch(false)).version, "1.2.0");
  // Three fetches, two requests: the failure was not kept, so the second fetch asked again, and
  // the third was answered from what the second had stored.
  EXPECT_EQ(server.peer().request_count(testing::RELEASE_API_PATH), 2u);
  // A forced refresh asks again and renews what is kept.
  server.publish("1.3.0", macos_package());
  EXPECT_EQ(run_io(fetch(true)).version, "1.3.0");
  EXPECT_EQ(run_io(fetch(false)).version, "1.3.0");
  EXPECT_EQ(server.peer().request_count(testing::RELEASE_API_PATH), 3u);
  const auto requests = server.peer().requests();
  EXPECT_EQ(requests.front().headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests.front().headers.at("user-agent"), "Veltrin/1.0.0");

  server.peer().set_default(testing::RELEASE_API_PATH, PeerReply::json(200, "not json"));
  // The status is 200, so it is the parsing that fails, and that must surface as the same error
  // type as a refused request.
  EXPECT_THROW(run_io(fetch(true)), UpdateError);
  // The failed refresh left the kept release alone.
  EXPECT_EQ(run_io(fetch(false)).version, "1.3.0");
}

// The platform is passed in as text, so the Windows and macOS forms can both be checked on one
// system. Only folders and files are prepared; nothing is started.
TEST(BuildUpdateCommand, FindsTheHelpersOfEachPlatform) {
  TempDir dir;
  const fs::path stage = dir.path() / "updates" / "v2.0.0-windows";
  const fs::path installed = dir.path() / "Veltrin";
  write_file(installed / "runtime" / "stop-veltrin.ps1", "");
  write_file(stage / "payload" / "Veltrin-2.0.0" / "runtime" / "update-veltrin.ps1", "");
  // Has no update script inside, so it must not count as a candidate for the new root.
  fs::create_directories(stage / "payload" / "stray");
  const UpdateCommand command = build_update_command("windows", stage, installed);
  const fs::path root = stage / "payload" / "Veltrin-2.0.0";
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                      (root / "runtime" / "update-veltrin.ps1").string(), "-NewRoot", root.string(),
                                      "-TargetRoot", installed.string(), "-Stopper",
                                      (installed / "runtime" / "stop-veltrin.ps1").string(), "-LogFile",
                                      (stage / "update.log").string(), "-ResultFile",
                                      (dir.path() / "updates" / "last-result.json").string()}));
  EXPECT_EQ(command.working_dir, stage);

  // Turns the outcome into text: the error's message, or "built" when no error came, which matches
  // none of the expected messages.
  const auto message_of = [](const std::string& platform, const fs::path& at, const fs::path& target) {
    try {
      build_update_command(platform, at, target);
    } catch (const UpdateError& error) {
      return std::string(error.what());
    }
    return std::string("built");
  };
  // A second candidate makes the package ambiguous.
  write_file(stage / "payload" / "Other" / "runtime" / "update-veltrin.ps1", "");
  EXPECT_EQ(message_of("windows", stage, installed), "Windows 更新包结构不完整。");
  // Removed again, so that the next failure can come only from the missing stop script.
  fs::remove_all(stage / "payload" / "Other");
  fs::remove(installed / "runtime" / "stop-veltrin.ps1");
  EXPECT_EQ(message_of("windows", stage, installed), "Windows 更新助手不完整。");

  const fs::path mac_stage = dir.path() / "updates" / "v2.0.0-macos";
  fs::create_directories(mac_stage / "payload" / "a" / "Veltrin.app");
  // Two .app folders under different names and parents: the search has to find both and refuse to
  // choose.
  fs::create_directories(mac_stage / "payload" / "b" / "Tolvanic.app");
  EXPECT_EQ(message_of("macos", mac_stage, installed), "macOS 更新包结构不完整。");
  EXPECT_EQ(message_of("linux", mac_stage, installed), "当前系统暂不支持应用内安装。");
}

// Starts a real shell that writes down its own folder, streams, session and process id. It reads
// /proc, so it needs Linux.
TEST(StartDetached, RunsInItsOwnSessionInTheStageWithoutOurStreams) {
  TempDir dir;
  // Each answer is written under a .tmp name and then renamed, with pid last. Once pid exists, the
  // other three files are complete, so the wait below can watch that one name.
  start_detached({"/bin/sh", "-c",
                  "pwd > where.tmp; readlink /proc/$$/fd/0 /proc/$$/fd/2 > out.tmp; cut -d' ' -f6 /proc/$$/stat > sid.tmp; "
                  "echo $$ > pid.tmp; mv where.tmp where; mv out.tmp out; mv sid.tmp sid; mv pid.tmp pid"},
                 dir.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir.path() / "pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(dir.path() / "pid"));
  EXPECT_EQ(read_file(dir.path() / "where"), dir.path().string() + "\n");
  EXPECT_EQ(read_file(dir.path() / "out"), "/dev/null\n/dev/null\n");
  // Field 6 of /proc/<pid>/stat is the session id. It equals the process id only for a session
  // leader, so the child has left the session of the tests.
  EXPECT_EQ(read_file(dir.path() / "sid"), read_file(dir.path() / "pid"));
  // A program that cannot be started must be reported to the caller, not lost in the child.
  EXPECT_THROW(start_detached({"/nonexistent/update-helper"}, dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace veltrin::maintenance
