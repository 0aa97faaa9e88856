// The start-up sequence against a scripted main loop: reuse, launch, the
// poll limit, pairing, cancellation and which processes are stopped.

#include "desktop/core/identity.hpp"
#include "desktop/core/service_controller.hpp"
#include "desktop/core/service_files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace veltrin::desktop {
namespace {

namespace fs = std::filesystem;

// Drives a ServiceController through its start-up without a network, real timers or child
// processes. The scripted platform records what the controller asks for and keeps the callbacks,
// so a test decides when a probe is answered, a timer fires or a process ends. A typical test
// writes a resource tree and tokens, calls make() and start(), then feeds replies in order: the
// first probe decides between reuse and launch, later ones are polls, and a matching one leads to
// pairing. One platform object serves the whole test, so process numbers and recorded lists carry
// on across retry() and a second make().
class ScriptedPlatform : public ServicePlatform {
 public:
  void fetch_health(const std::string& url, std::function<void(HttpReply)> done) override {
    health_urls.push_back(url);
    health.push_back(std::move(done));
  }
  void send_pairing(const PairingRequest& request, std::function<void(HttpReply)> done) override {
    pairings.push_back(request);
    pairing = std::move(done);
  }
  void store_cookies(const std::vector<std::string>& lines, const std::string& url,
                     std::function<void(bool)> done) override {
    stored.insert(stored.end(), lines.begin(), lines.end());
    cookie_url = url;
    // Completes within the call, unlike probes and timers, and reports success when at least one
    // line came in. The controller therefore reaches ready in the same step in which a test
    // answers the pairing.
    done(!lines.empty());
  }
  void after(std::chrono::milliseconds delay, std::function<void()> done) override {
    delays.push_back(delay);
    timers.push_back(std::move(done));
  }
  int spawn(const ProcessLaunch& process) override {
    // Compares the file name without its folder; the empty default matches no path that ends in a
    // file name. The throw comes before the launch is recorded and numbered, so a failed start
    // leaves no entry in spawned and uses up no process number.
    if (fail_spawn_of == fs::path(process.executable).filename()) {
      throw std::system_error(ENOENT, std::generic_category(), "无法启动 " + process.executable);
    }
    spawned.push_back(process);
    return next_pid++;
  }
  void watch_exit(int pid, std::function<void()> ended) override { exits[pid] = std::move(ended); }
  void terminate(int pid) override { terminated.push_back(pid); }

  // Answers the oldest pending probe.
  void answer_health(HttpReply reply) {
    ASSERT_FALSE(health.empty());
    auto done = std::move(health.front());
    // Taken off the queue before it runs, because the callback may ask for another probe at once,
    // and by then the answered one must be gone.
    health.pop_front();
    done(std::move(reply));
  }
  void fire_timer() {
    ASSERT_FALSE(timers.empty());
    auto done = std::move(timers.front());
    timers.pop_front();
    done();
  }

  std::vector<std::string> health_urls;
  std::deque<std::function<void(HttpReply)>> health;
  std::vector<PairingRequest> pairings;
  std::function<void(HttpReply)> pairing;
  std::vector<std::string> stored;
  std::string cookie_url;
  std::vector<std::chrono::milliseconds> delays;
  std::deque<std::function<void()>> timers;
  std::vector<ProcessLaunch> spawned;
  std::map<int, std::function<void()>> exits;
  std::vector<int> terminated;
  std::string fail_spawn_of;
  int next_pid = 1000;
};

// The server answered, with status 503 and no body. That differs from a reply whose first field is
// false, where there was no answer; the tests use both as replies that do not match.
HttpReply refused() { return {true, 503, "", {}}; }

// Gives a test its own folder tree, environment and platform. make() hands environment_ to the
// controller, so a test that needs other variables changes them before that call.
class DesktopController : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("veltrin-desktop-controller-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_);
    // The inherited data folder points outside home_. Source tests look for tokens beside it, in
    // inherited/runtime, while the packaged test expects it to be ignored in favour of the folders
    // under HOME.
    environment_ = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"VELTRIN_DATA_DIR", (root_ / "inherited" / "data").string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& file, const std::string& text, bool executable = false) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    if (executable) ::chmod(file.c_str(), 0755);
  }

  // A build tree: project path, web build id and the checkout's launcher.
  ShellResources source_resources() {
    const fs::path dir = root_ / "build" / "desktop-resources";
    // The trailing line break is part of the test: the launcher path expected later has none, so
    // whoever reads this file has to drop it.
    write(dir / "project-path.txt", (root_ / "checkout").string() + "\n");
    write(dir / "web-build-id.txt", "b1\n");
    write(root_ / "checkout" / "desktop" / "start-veltrin.sh", "#!/bin/sh\n", true);
    return {dir};
  }

  // An installed tree: <prefix>/lib/veltrin with the services and the pages.
  ShellResources packaged_resources() {
    const fs::path dir = root_ / "prefix" / "lib" / "veltrin";
    write(dir / "distribution.txt", "packaged\n");
    write(dir / "version.txt", "0.1.0\n");
    write(dir / "web-build-id.txt", "b1\n");
    write(dir / "veltrin-backend", "#!/bin/sh\n", true);
    write(dir / "veltrin-web", "#!/bin/sh\n", true);
    write(dir / "web-ui" / "index.html", "<!doctype html>");
    return {dir};
  }

  ServiceController& make(ShellResources resources, int poll_limit = 80) {
    ShellSettings settings;
    settings.poll_limit = poll_limit;
    controller_ = std::make_unique<ServiceController>(platform_, std::move(resources), environment_, settings);
    controller_->set_trace([this](const std::string& line) { trace_.push_back(line); });
    return *controller_;
  }

  // What the services of this installation answer.
  HttpReply own_health(ServiceController& controller) {
    // Read at call time, so the reply fits whatever token is on file by then; the packaged tokens
    // exist only after the launch has created them. Without a token file a reply is still built,
    // and the test without token files relies on it being turned down.
    const auto token = read_token(controller.internal_token_file());
    return {true, 200,
            nlohmann::json{{"service", "veltrin-mobile-access"},
                           {"web_build_id", "b1"},
                           {"runtime_id", *controller.expected_runtime_id("b1")},
                           {"internal_api_id", internal_api_identifier(token.value_or(""))}}
                .dump(),
            {}};
  }

  // Puts 64-character tokens where source_runtime_dir() looks for the current environment_, so a
  // test that edits the environment has to do so first. The break before the desktop token lets
  // the pairing test show that surrounding white space is stripped.
  void write_source_tokens() {
    const fs::path runtime = source_runtime_dir(environment_);
    write(runtime / "backend-access.token", std::string(64, 'i') + "\n");
    write(runtime / "desktop-access.token", "\n" + std::string(64, 'd') + "\n");
  }

  static HttpReply paired(HeaderList cookies) { return {true, 200, R"({"paired":true})", std::move(cookies)}; }

  fs::path root_;
  fs::path home_;
  Environment environment_;
  ScriptedPlatform platform_;
  std::unique_ptr<ServiceController> controller_;
  std::vector<std::string> trace_;
};

TEST_F(DesktopController, RunningServicesOfThisCheckoutAreReusedAndPaired) {
  environment_.erase("VELTRIN_DATA_DIR");
  write_source_tokens();
  ServiceController& controller = make(source_resources());
  std::vector<std::pair<ServiceState::Kind, bool>> seen;  // state, entry address present
  // Samples the entry address at the moment of the notification, which is what lets the test check
  // the order of the two changes.
  controller.observe([&] { seen.emplace_back(controller.state().kind, controller.entry_url().has_value()); });
  controller.start();
  controller.start();
  EXPECT_EQ(platform_.health.size(), 1u) << "a second start began a second sequence";
  EXPECT_EQ(platform_.health_urls.front(), "http://127.0.0.1:3000/mobile-access/health");
  platform_.answer_health(own_health(controller));
  EXPECT_TRUE(platform_.spawned.empty()) << "reused services started processes";
  ASSERT_EQ(platform_.pairings.size(), 1u);
  // The token file's line breaks are not sent.
  EXPECT_EQ(nlohmann::json::parse(platform_.pairings[0].body)["token"], std::string(64, 'd'));
  platform_.pairing(paired({{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; Path=/"}}));
  EXPECT_EQ(platform_.stored, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
  EXPECT_EQ(platform_.cookie_url, "http://127.0.0.1:3000/mobile-access/pair");
  EXPECT_EQ(controller.state().kind, ServiceState::Kind::ready);
  EXPECT_EQ(controller.entry_url(), "http://127.0.0.1:3000");
  EXPECT_FALSE(controller.starting_up());
  // The entry address is there before the state turns ready.
  ASSERT_GE(seen.size(), 2u);
  // The last two notifications are starting with the address present, then ready with the address
  // present. Setting the state first would announce a ready shell with no page to open.
  EXPECT_EQ(seen[seen.size() - 2], std::make_pair(ServiceState::Kind::starting, true));
  EXPECT_EQ(seen.back(), std::make_pair(ServiceState::Kind::ready, true));
  controller.stop_embedded_services();
  EXPECT_TRUE(platform_.terminated.empty()) << "reused services were stopped";
}

TEST_F(DesktopController, ServicesOfAnotherIdentityEndInTheTimeOutAfterThePollLimit) {
  write_source_tokens();
  ServiceController& controller = make(source_resources(), 80);
  controller.start();
  HttpReply foreign = own_health(controller);
  nlohmann::json body = nlohmann::json::parse(foreign.body);
  // One wrong value is enough: service, web build and internal token still match, yet the reply
  // has to be treated as another installation's.
  body["runtime_id"] = "development";
  foreign.body = body.dump();
  // This is the check before launching and does not count towards the limit; the polls counted
  // below begin after the launcher has been spawned.
  platform_.answer_health(foreign);
  ASSERT_EQ(platform_.spawned.size(), 1u);
  const ProcessLaunch& launcher = platform_.spawned[0];
  EXPECT_EQ(launcher.executable, "/bin/sh");
  EXPECT_EQ(launcher.arguments, std::vector<std::string>{(root_ / "checkout" / "desktop" / "start-veltrin.sh").string()});
  EXPECT_TRUE(launcher.inherit_stdin);
  EXPECT_EQ(launcher.output_fd, -1);
  EXPECT_NE(std::find(launcher.environment.begin(), launcher.environment.end(), "VELTRIN_NO_BROWSER=1"),
            launcher.environment.end());
  int polls = 0;
  while (controller.state().kind == ServiceState::Kind::starting) {
    platform_.answer_health(foreign);
    ++polls;
    // Covers a sequence that ends on the reply itself and one that queued no timer; without it the
    // next pass could wait on an empty queue.
    if (controller.state().kind != ServiceState::Kind::starting || platform_.timers.empty()) break;
    platform_.fire_timer();
  }
  EXPECT_EQ(polls, 80);
  // With 80 polls at 250 milliseconds the wait comes to about 20 seconds, not counting the time
  // the probes take.
  EXPECT_TRUE(std::all_of(platform_.delays.begin(), platform_.delays.end(),
                          [](auto delay) { return delay == std::chrono::milliseconds(250); }));
  EXPECT_EQ(controller.state(), (ServiceState{ServiceState::Kind::failed, STARTUP_TIMEOUT_MESSAGE}));
  EXPECT_TRUE(platform_.pairings.empty());
  EXPECT_FALSE(controller.starting_up());
}

TEST_F(DesktopController, WithoutTokenFilesNoProbeMatchesAndTheWaitEnds) {
  ServiceController& controller = make(source_resources(), 3);
  controller.start();
  platform_.answer_health(own_health(controller));  // the right build, but no token to compare with
  EXPECT_EQ(platform_.spawned.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    platform_.answer_health(own_health(controller));
    if (!platform_.timers.empty()) platform_.fire_timer();
  }
  EXPECT_EQ(controller.state().message, STARTUP_TIMEOUT_MESSAGE);
}

TEST_F(DesktopController, LaunchedServicesArePairedOnceTheyAnswer) {
  write_source_tokens();
  ServiceController& controller = make(source_resources());
  controller.start();
  platform_.answer_health({false, 0, "", {}});
  // Answered with no timer in between: the first poll follows the launch at once, and the 250
  // millisecond pause comes after a poll that does not match.
  platform_.answer_health(refused());
  platform_.fire_timer();
  platform_.answer_health(own_health(controller));
  ASSERT_EQ(platform_.pairings.size(), 1u);
  platform_.pairing(paired({{"Set-Cookie", "s=1"}}));
  EXPECT_EQ(controller.state().kind, ServiceState::Kind::ready);
}

TEST_F(DesktopController, PairingFailuresShowTheirMessageAndKeepServicesRunning) {
  write_source_tokens();
  // Four ways to fail: accepted without a cookie, paired as text rather than a boolean, status
  // 403, and no answer. They must all give the same message.
  const std::vector<HttpReply> failures = {paired({}), {true, 200, R"({"paired":"true"})", {{"Set-Cookie", "s=1"}}},
                                           {true, 403, "{}", {}}, {false, 0, "", {}}};
  for (const HttpReply& failure : failures) {
    ServiceController& controller = make(source_resources());
    controller.start();
    platform_.answer_health(own_health(controller));
    platform_.pairing(failure);
    EXPECT_EQ(controller.state(), (ServiceState{ServiceState::Kind::failed, PAIRING_FAILED_MESSAGE}));
    EXPECT_FALSE(controller.entry_url().has_value());
  }
  EXPECT_TRUE(platform_.terminated.empty());
}

TEST_F(DesktopController, AMissingLauncherFailsAtOnce) {
  ShellResources resources = source_resources();
  fs::remove(root_ / "checkout" / "desktop" / "start-veltrin.sh");
  ServiceController& controller = make(resources);
  controller.start();
  platform_.answer_health(refused());
  EXPECT_EQ(controller.state().message, "没有找到Tolvanic 运行服务。请重新构建应用，或确认项目文件夹仍在原位置。");
  // A launcher inside the resources is preferred and found.
  write(*resources.dir / "launcher" / "start-veltrin.sh", "#!/bin/sh\n", true);
  // The file appeared after the controller was built, so this passes only if the launcher is
  // looked up again for the new attempt.
  controller.retry();
  platform_.answer_health(refused());
  ASSERT_EQ(platform_.spawned.size(), 1u);
  EXPECT_EQ(platform_.spawned[0].arguments[0], (*resources.dir / "launcher" / "start-veltrin.sh").string());
}

TEST_F(DesktopController, CancelledSequencesPublishNothing) {
  write_source_tokens();
  ServiceController& controller = make(source_resources());
  controller.start();
  platform_.answer_health(refused());
  platform_.answer_health(refused());
  controller.cancel_startup();
  // The timer queued before the cancellation still fires, since this platform has no way to
  // withdraw it. The controller has to recognise it as stale and do nothing.
  platform_.fire_timer();
  EXPECT_TRUE(platform_.health.empty()) << "a cancelled wait loop polled again";
  EXPECT_EQ(controller.state().kind, ServiceState::Kind::starting);

  // A sequence abandoned by retry while its pairing is in flight does not
  // overwrite the new one.
  controller.retry();
  platform_.answer_health(own_health(controller));
  auto stale_pairing = platform_.pairing;
  // Retries while the pairing is pending. The new sequence is waiting for its own first probe, so
  // the late success must neither store cookies nor turn the state ready.
  controller.retry();
  stale_pairing(paired({{"Set-Cookie", "s=1"}}));
  EXPECT_EQ(controller.state().kind, ServiceState::Kind::starting);
  EXPECT_TRUE(controller.starting_up());
  EXPECT_TRUE(platform_.stored.empty());
}

TEST_F(DesktopController, RetryInTheSourceDistributionStopsNothing) {
  write_source_tokens();
  // With a limit of 1, the first reply leads to the launch of process 1000, the second is the
  // single poll, and the timer after it ends the wait. The retry's launcher is then 1001.
  ServiceController& controller = make(source_resources(), 1);
  controller.start();
  platform_.answer_health(refused());
  platform_.answer_health(refused());
  platform_.fire_timer();
  ASSERT_EQ(controller.state().kind, ServiceState::Kind::failed);
  const int first_launcher = 1000;
  controller.retry();
  EXPECT_TRUE(platform_.terminated.empty());
  platform_.answer_health(refused());
  ASSERT_EQ(platform_.spawned.size(), 2u);
  // The old launcher ending leaves the newer one in place.
  platform_.exits.at(first_launcher)();
  controller.stop_embedded_services();
  EXPECT_EQ(platform_.terminated, std::vector<int>{1001});
}

TEST_F(DesktopController, PackagedServicesStartWithTheirEnvironmentAndStopOnQuit) {
  environment_["VELTRIN_REMOTE_TOKEN"] = "inherited";
  ShellResources resources = packaged_resources();
  ServiceController& controller = make(resources);
  ASSERT_TRUE(controller.packaged());
  controller.start();
  platform_.answer_health(refused());
  ASSERT_EQ(platform_.spawned.size(), 2u);
  // These are references into spawned, which can become invalid when the launch after retry()
  // makes it grow; they are used only before that point.
  const ProcessLaunch& backend = platform_.spawned[0];
  const ProcessLaunch& web = platform_.spawned[1];
  EXPECT_EQ(backend.executable, (*resources.dir / "veltrin-backend").string());
  EXPECT_EQ(web.executable, (*resources.dir / "veltrin-web").string());
  EXPECT_EQ(backend.working_directory, resources.dir->string());
  EXPECT_FALSE(backend.inherit_stdin);
  EXPECT_GE(backend.output_fd, 0);
  EXPECT_GE(web.output_fd, 0);
  const auto has = [](const ProcessLaunch& process, const std::string& line) {
    return std::find(process.environment.begin(), process.environment.end(), line) != process.environment.end();
  };
  // Appending the equals sign keeps a longer variable name with the same beginning from counting
  // as a match.
  const auto named = [](const ProcessLaunch& process, const std::string& name) {
    return std::any_of(process.environment.begin(), process.environment.end(),
                       [&](const std::string& line) { return line.rfind(name + "=", 0) == 0; });
  };
  const fs::path data = home_ / ".local" / "share" / "veltrin";
  EXPECT_TRUE(has(backend, "VELTRIN_DATA_DIR=" + (data / "data").string()));
  EXPECT_TRUE(has(backend, "VELTRIN_RUNTIME_ID=" + packaged_runtime_identity(*resources.install_root(), "0.1.0")));
  EXPECT_TRUE(has(backend, "VELTRIN_INSTALL_ROOT=" + fs::canonical(root_ / "prefix").string()));
  EXPECT_FALSE(named(backend, "VELTRIN_REMOTE_TOKEN"));
  EXPECT_FALSE(named(backend, "VELTRIN_DESKTOP_TOKEN"));
  // No test code wrote these files: the launch created them, under HOME and not beside the
  // inherited data folder.
  const std::string internal = *read_token(data / "runtime" / "backend-access.token");
  const std::string desktop = *read_token(data / "runtime" / "desktop-access.token");
  EXPECT_TRUE(has(backend, "VELTRIN_INTERNAL_API_TOKEN=" + internal));
  EXPECT_TRUE(has(web, "VELTRIN_INTERNAL_API_TOKEN=" + internal));
  EXPECT_TRUE(has(web, "VELTRIN_DESKTOP_TOKEN=" + desktop));
  EXPECT_TRUE(has(web, "PORT=3000"));
  EXPECT_FALSE(has(web, "VELTRIN_REMOTE_TOKEN=inherited"));
  struct stat info {};
  ::stat((data / "runtime" / "desktop-access.token").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(home_ / ".local" / "state" / "veltrin" / "backend.log"));

  // The services' own answer is this installation's identity.
  platform_.answer_health(own_health(controller));
  platform_.pairing(paired({{"Set-Cookie", "s=1"}}));
  EXPECT_EQ(controller.state().kind, ServiceState::Kind::ready);

  // A restart keeps the file tokens and makes a new remote token.
  const std::string remote = [&] {
    for (const std::string& line : web.environment) {
      if (line.rfind("VELTRIN_REMOTE_TOKEN=", 0) == 0) return line;
    }
    return std::string();
  }();
  controller.retry();
  EXPECT_EQ(platform_.terminated, (std::vector<int>{1001, 1000})) << "the page server, then the back end";
  platform_.answer_health(refused());
  // The retry spawned 1002 for the back end and 1003 for the page server, which is index 3.
  ASSERT_EQ(platform_.spawned.size(), 4u);
  EXPECT_TRUE(has(platform_.spawned[3], "VELTRIN_DESKTOP_TOKEN=" + desktop));
  EXPECT_FALSE(has(platform_.spawned[3], remote));
  // A process that already ended is not signalled.
  platform_.exits.at(1003)();
  controller.stop_embedded_services();
  EXPECT_EQ(platform_.terminated, (std::vector<int>{1001, 1000, 1002}));
}

TEST_F(DesktopController, OnlyTheWordPackagedSelectsThePackagedDistribution) {
  ShellResources resources = packaged_resources();
  // Surrounding white space is ignored but case is not, and an empty or different word means that
  // the tree is not packaged.
  for (const auto& [text, packaged] : std::vector<std::pair<std::string, bool>>{
           {"packaged\n", true}, {"  packaged  ", true}, {"app_store\n", false}, {"Packaged", false}, {"", false}}) {
    write(*resources.dir / "distribution.txt", text);
    EXPECT_EQ(resources.packaged(), packaged) << text;
  }
  fs::remove(*resources.dir / "distribution.txt");
  EXPECT_FALSE(resources.packaged());
  EXPECT_FALSE(ShellResources{}.packaged());
  // Found beside the executable only when the marker is there.
  EXPECT_FALSE(ShellResources::beside(root_ / "prefix" / "bin" / "veltrin-desktop").dir.has_value());
  write(*resources.dir / "distribution.txt", "packaged\n");
  EXPECT_EQ(ShellResources::beside(root_ / "prefix" / "bin" / "veltrin-desktop").dir, root_ / "prefix" / "lib" / "veltrin");
}

TEST_F(DesktopController, IncompleteInstallationsAndFailedStartsAreReported) {
  ShellResources resources = packaged_resources();
  fs::remove(*resources.dir / "web-ui" / "index.html");
  ServiceController& controller = make(resources);
  controller.start();
  platform_.answer_health(refused());
  EXPECT_EQ(controller.state().message, "Tolvanic 安装包中的运行组件不完整，请重新安装 Tolvanic。");
  EXPECT_TRUE(platform_.spawned.empty());

  // The page server failing to start takes the back end down again.
  write(*resources.dir / "web-ui" / "index.html", "<!doctype html>");
  // Matched by file name in spawn(). The back end is started first, as 1000, so by the time this
  // one throws there is a process to undo.
  platform_.fail_spawn_of = "veltrin-web";
  controller.retry();
  platform_.answer_health(refused());
  ASSERT_EQ(platform_.spawned.size(), 1u);
  EXPECT_EQ(platform_.terminated, std::vector<int>{1000});
  EXPECT_EQ(controller.state().kind, ServiceState::Kind::failed);
  EXPECT_NE(controller.state().message.find("veltrin-web"), std::string::npos);
}

}  // namespace
}  // namespace veltrin::desktop
