// The desktop shell on a virtual display: it starts the checkout's services
// through the launcher, pairs, shows the pages with its own sidebar, reuses
// its own running services, refuses another installation's, keeps other
// hosts outside and follows the page's immersive mode. Screenshots of the
// states are kept in the build's artifacts folder.

#include "support/backend_process.hpp"
#include "web/web_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace veltrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks for an executable the way a shell would, taking the PATH folders in order and returning
// the first hit, so "/usr/local/bin:/usr/bin" prefers the copy in /usr/local/bin. Tests use an
// empty result to skip when a tool is missing, and ShellRun takes the full path for its exec call.
std::optional<std::string> program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") == nullptr ? "/usr/bin:/bin" : std::getenv("PATH"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  }
  return std::nullopt;
}

// A port that is free now and below the system's ephemeral range, so that
// no other test's "--port 0" and no outgoing connection can take it in the
// moments before the shell's services bind it (they did, under a busy
// parallel suite, and the services never came up). Random, so that shell
// tests running at once pick different ones.
int free_port() {
  // Static, so later calls in this process continue one sequence instead of starting over. Mixing
  // the process id with the clock gives test processes started together different seeds.
  static std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    // The remainder is 0 to 11999, so ports run from 20000 to 31999, below 32768 where Linux's
    // default ephemeral range begins.
    const int port = 20000 + static_cast<int>(random() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding is the probe: it fails when another socket holds the port. The socket is closed
    // right afterwards, so nothing reserves the port between this call and the moment a service
    // binds it.
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    if (!taken) return port;
  }
}

// True when something accepts a TCP connection on the loopback port. It sends no request, so it
// tells that a listener exists, not whose it is. The tests use it both to see that services
// survived and to wait until they are gone.
bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The environment variable wins over the build folder. AnInstalledShellRunsTheServicesItself
// relies on this to point ShellRun at the installed binary.
std::string desktop_executable() {
  if (const char* path = std::getenv("VELTRIN_DESKTOP_EXE")) return path;
  return (backend_executable().parent_path() / "veltrin-desktop").string();
}

// The folder is created on demand, so a screenshot step can be given a path inside it straight
// away. Without the variable it lies beside the backend executable, outside the per-test temporary
// folder.
fs::path artifacts() {
  const char* dir = std::getenv("VELTRIN_TEST_ARTIFACTS");
  fs::path path = dir == nullptr ? backend_executable().parent_path() / "artifacts" : fs::path(dir);
  fs::create_directories(path);
  return path;
}

// One Xvfb server for the suite, on a display number it picks itself.
class VirtualDisplay {
 public:
  // Built on first use, which is in SetUp, and destroyed when the test process exits. The
  // constructor reports failure through problem() rather than throwing, so every test of the
  // fixture can skip with the same reason.
  static VirtualDisplay& instance() {
    static VirtualDisplay display;
    return display;
  }
  const std::string& name() const { return name_; }
  const std::string& problem() const { return problem_; }

 private:
  VirtualDisplay() {
    const auto xvfb = program("Xvfb");
    if (!xvfb) {
      problem_ = "Xvfb is not installed";
      return;
    }
    // Xvfb writes the display number it chose into this pipe once it is ready. Reading it
    // therefore gives the name and also waits for the server to accept clients.
    int fds[2];
    if (::pipe(fds) != 0) {
      problem_ = "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Output is discarded so that server messages do not mix with the test's own.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      // The write end stays open across exec, and its number is passed as text after -displayfd.
      const std::string fd = std::to_string(fds[1]);
      ::execl(xvfb->c_str(), xvfb->c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten",
              "tcp", static_cast<char*>(nullptr));
      // Reached when exec fails. _exit leaves without running the exit handlers and static
      // destructors copied from the test process.
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    // The parent has closed its copy of the write end, so a server that dies early shows up as end
    // of file instead of a full wait. The 15 seconds apply to each wait for a byte, not to the
    // whole number.
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 15000) > 0) {
      char c;
      // The number ends with a newline: the bytes "9", "9", "\n" leave "99", which becomes the
      // display name ":99". End of file or a read error also ends the loop.
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    // No digits means a timeout, a failed exec or a server that quit. pid_ keeps its value, so the
    // destructor still stops and reaps a child that was started.
    if (number.empty()) {
      problem_ = "Xvfb did not start a display";
      return;
    }
    name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Stays -1 when no child was started, which keeps the destructor from signalling anything.
  int pid_ = -1;
  std::string name_;
  std::string problem_;
};

// One line of the trace file, split at its first space: "1250 state ready" becomes ms 1250 and
// text "state ready".
struct TraceLine {
  long ms;
  std::string text;
};

// One run of veltrin-desktop in a session bus of its own, playing steps and
// writing what happened to its trace.
class ShellRun {
 public:
  ShellRun(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& env,
           const std::string& steps)
      : trace_(dir / (name + ".trace")) {
    // The run's name keeps its steps, trace and log apart from those of other runs in the same
    // folder, so two shells can share dir and home at the same time.
    const fs::path steps_file = dir / (name + ".steps");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the child can read it.
    std::ofstream(steps_file) << steps;
    // A trace left by an earlier run of the same name would satisfy wait_for at once with old
    // lines.
    fs::remove(trace_);
    const std::string output = (dir / (name + ".log")).string();
    const std::string shell = desktop_executable();
    // Dereferenced without a check because SetUp skips the test when dbus-run-session is missing.
    const std::string bus = *program("dbus-run-session");
    // This list is the child's whole environment, not an addition to the inherited one. A variable
    // the shell needs has to be named here or come in through env; the developer's own desktop
    // settings do not reach it.
    std::vector<std::string> environment = {
        "PATH=" + std::string(std::getenv("PATH") == nullptr ? "/usr/bin:/bin" : std::getenv("PATH")),
        "DISPLAY=" + VirtualDisplay::instance().name(),
        "GDK_BACKEND=x11",
        "GSK_RENDERER=cairo",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
        "NO_AT_BRIDGE=1",
        "VELTRIN_DESKTOP_TRACE=" + trace_.string(),
        "VELTRIN_DESKTOP_TEST_DRIVER=" + steps_file.string(),
        "VELTRIN_SERVICES_DIR=" + backend_executable().parent_path().string(),
    };
    for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
    // The strings the child needs are prepared before the fork. The child leads a process group of
    // its own, so that the destructor can signal the bus and whatever else stayed in that group
    // with one call.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Truncated for each run. It collects the output of the bus and of the programs that inherit
      // it, while the trace goes to its own file.
      const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      // execle wants an array of pointers ending in null. The pointers refer into environment,
      // which must not change between here and the exec.
      std::vector<char*> envp;
      for (std::string& line : environment) envp.push_back(line.data());
      envp.push_back(nullptr);
      ::execle(bus.c_str(), bus.c_str(), "--", shell.c_str(), static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
  }
  ~ShellRun() {
    // Covers a test that ended early, for instance on a failed ASSERT. The negative pid addresses
    // the whole group. After a successful wait_exit the pid has been reaped and could belong to
    // another process, so it is not signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // True when the shell ended by itself in time.
  bool wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the loop can keep to its deadline. The
      // exit status is not examined: callers judge the run by its trace.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Reads the file afresh on each call, because the shell goes on appending while the test looks.
  // Lines without a space are skipped.
  std::vector<TraceLine> trace() const {
    std::vector<TraceLine> lines;
    std::ifstream in(trace_);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      lines.push_back({std::stol(line.substr(0, space)), line.substr(space + 1)});
    }
    return lines;
  }

  // Waits until a traced line starts with the prefix.
  std::optional<TraceLine> wait_for(const std::string& prefix, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The search starts at the top of the trace, so a line written before the call counts
      // immediately. To check for a second occurrence, count with all() instead.
      if (auto line = find(prefix)) return line;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::optional<TraceLine> find(const std::string& prefix) const {
    for (const TraceLine& line : trace()) {
      // rfind with position 0 tests only the start of the text, so this is a starts-with check.
      // The prefix "state" would match "state starting" as well as "state ready"; callers give
      // enough of the line to tell them apart.
      if (line.text.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  // Returns what follows the prefix, in trace order: "load-finished " yields the addresses. A line
  // equal to the prefix adds an empty string, so size() still counts events without arguments,
  // such as "reload-from-origin".
  std::vector<std::string> all(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const TraceLine& line : trace()) {
      if (line.text.rfind(prefix, 0) == 0) found.push_back(line.text.substr(prefix.size()));
    }
    return found;
  }

  // The raw trace, attached to assertions so that a failure shows how far the steps got.
  std::string dump() const {
    std::ifstream in(trace_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path trace_;
  int pid_ = -1;
  // Set by wait_exit once the child has been reaped.
  bool exited_ = false;
};

// The first line of a file another process writes, once it is there (or
// empty after five seconds).
std::string first_line_written(const fs::path& file) {
  std::string line;
  for (int i = 0; i < 50 && line.empty(); ++i) {
    std::ifstream in(file);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(100ms);
  }
  return line;
}

// Decodes twice where needed: the traced text "{\"path\":\"/\"}", quotes included, first gives a
// string and then an object with path "/". Other values, such as 1, come back after the first
// parse. Exceptions are turned off, so malformed text gives a discarded value and the comparisons
// that follow fail.
nlohmann::json js_result(const std::string& traced) {
  // The page returns JSON text; the trace holds it as a JSON string.
  const nlohmann::json outer = nlohmann::json::parse(traced, nullptr, false);
  if (outer.is_string()) return nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
  return outer;
}

// Builds a complete script step, newline included. Its "return 1" leaves one "js " line in the
// trace, which the tests must include when they count results.
std::string dispatch_immersive(bool active) {
  return std::string("js window.dispatchEvent(new CustomEvent('veltrin:immersive-change', { detail: { active: ") +
         (active ? "true" : "false") + " } })); return 1\n";
}

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool or display skips the test, while a missing shell binary fails it below, since
    // that is the thing under test.
    if (!program("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    if (!VirtualDisplay::instance().problem().empty()) GTEST_SKIP() << VirtualDisplay::instance().problem();
    ASSERT_EQ(::access(desktop_executable().c_str(), X_OK), 0) << desktop_executable();
    dir_ = fresh_temp_dir("desktop-shell");
    // An empty home per test keeps tokens, data, logs and the default browser setting away from
    // the real user's, and shared between the shells of one test.
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // Both probes release their port again, so the second call could return the first one's
    // number; the loop below draws until they differ.
    web_port_ = free_port();
    backend_port_ = free_port();
    while (backend_port_ == web_port_) backend_port_ = free_port();
  }

  // The limit sets how long the shell waits for its services. At 250 ms between polls, 80 polls
  // come to about 20 seconds.
  std::vector<std::pair<std::string, std::string>> shell_env(int poll_limit = 80) const {
    return {{"HOME", home_.string()},
            {"VELTRIN_WEB_PORT", std::to_string(web_port_)},
            {"VELTRIN_BACKEND_PORT", std::to_string(backend_port_)},
            {"VELTRIN_DESKTOP_POLL_LIMIT", std::to_string(poll_limit)}};
  }

  // The system's handler for web addresses records what it was asked to open.
  fs::path install_recording_browser() const {
    // Does not exist until the handler has been called once, which is why the tests read it
    // through first_line_written. Call this function before starting a shell.
    const fs::path opened = dir_ / "opened.txt";
    const fs::path applications = home_ / ".local" / "share" / "applications";
    fs::create_directories(applications);
    fs::create_directories(home_ / ".config");
    const fs::path recorder = dir_ / "record-address.sh";
    // Appends one line per call, so a second address would not hide the first one from the test.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    // Execute permission is needed because the desktop entry names the script itself as its
    // command.
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(applications / "veltrin-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n"
        << "Exec=" << recorder.string() << " %u\n";
    // Makes the entry the default for web addresses and for folders; the folder part catches the
    // shell's request to open the logs. The files lie at the default XDG places under HOME, which
    // apply because ShellRun passes no XDG variables.
    std::ofstream(home_ / ".config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=veltrin-test-browser.desktop\n"
        << "x-scheme-handler/https=veltrin-test-browser.desktop\ninode/directory=veltrin-test-browser.desktop\n";
    return opened;
  }

  fs::path dir_;
  fs::path home_;
  int web_port_ = 0;
  int backend_port_ = 0;
};

TEST_F(DesktopShell, StartsTheCheckoutsServicesPairsAndReusesThem) {
  const fs::path opened = install_recording_browser();
  const fs::path stop = dir_ / "stop";
  const fs::path shots = artifacts();
  std::ostringstream steps;
  // Each js step leaves one "js " line in the trace, in script order, and the checks below address
  // them by index. Adding or removing such a step shifts those indexes and the count of ten. The
  // closing wait-file holds the shell open while the test inspects the window and runs a second
  // shell.
  steps << "wait state ready\n"
           "wait load-finished\n"
           "sleep 800\n"
           "js return JSON.stringify({ native: window.__VELTRIN_NATIVE__ === true, "
           "sidebar: getComputedStyle(document.querySelector('.sidebar')).display, "
           "style: !!document.getElementById('veltrin-native-shell'), path: location.pathname, "
           "session: (await fetch('/mobile-access/session')).status, api: (await fetch('/api/settings')).status, "
           "unpaired: document.body.innerText.includes('这个浏览器还没有连接到本机服务') })\n"
        << "shot " << (shots / "desktop-ready.png").string() << "\n"
        << "js location.href = '/settings/providers/abc'; return 1\n"
           "wait load-finished\n"
           "js const a = document.createElement('a'); a.href = 'https://example.invalid/outside'; "
           "document.body.appendChild(a); a.click(); return 1\n"
           "sleep 1500\n"
           "js return JSON.stringify({ href: location.href })\n"
        << dispatch_immersive(true) << "wait sidebar hidden\nsleep 400\n"
        << "shot " << (shots / "desktop-immersive.png").string() << "\n"
        << dispatch_immersive(false) << "wait sidebar visible\n"
        << "toggle-sidebar\n"
        << dispatch_immersive(true) << "wait immersive 1\n"
        << dispatch_immersive(false) << "wait immersive 0\n"
        << "toggle-sidebar\n"
        // A failed script chunk reloads the page from the server once, however often it happens.
        << "js Promise.reject(new Error('ChunkLoadError: Loading chunk 7 failed')); return 1\n"
        << "wait load-finished\n"
        << "js Promise.reject(new Error('ChunkLoadError: Loading chunk 7 failed')); return 1\n"
        << "sleep 1500\nrss\n"
        << "wait-file " << stop.string() << "\nquit\n";
  ShellRun first(dir_, "first", shell_env(), steps.str());
  // The rss step is the last one before the shell blocks on the stop file. Once its line is there,
  // the trace holds the results of all earlier steps and the negative checks cover them too.
  ASSERT_TRUE(first.wait_for("rss shell", 90s)) << first.dump();

  // Launched through the checkout's launcher, reached the entry page, paired.
  EXPECT_TRUE(first.find("spawn sh")) << first.dump();
  EXPECT_FALSE(first.find("reuse"));
  const auto loads = first.all("load-finished ");
  // Guards loads[0] and loads[1] below. The exact number, three, is checked later: the entry page,
  // the settings page and the single reload.
  ASSERT_GE(loads.size(), 2u) << first.dump();
  EXPECT_EQ(loads[0], "http://127.0.0.1:" + std::to_string(web_port_) + "/");
  // Results of the page scripts in step order: the page's state, the
  // navigation, the click, the address after the click, the four events.
  const auto results = first.all("js ");
  ASSERT_EQ(results.size(), 10u) << first.dump();
  const nlohmann::json page = js_result(results[0]);
  EXPECT_EQ(page["native"], true) << page;
  EXPECT_EQ(page["sidebar"], "none");
  EXPECT_EQ(page["style"], true);
  EXPECT_EQ(page["path"], "/");
  EXPECT_EQ(page["session"], 200) << "the web view has no paired session";
  EXPECT_EQ(page["api"], 200);
  EXPECT_EQ(page["unpaired"], false);

  // The window has its title and default size.
  const std::string windows = "xwininfo -root -tree -display " + VirtualDisplay::instance().name() + " > '" +
                              (dir_ / "windows.txt").string() + "' 2>&1";
  if (program("xwininfo") && std::system(windows.c_str()) == 0) {
    std::ifstream list(dir_ / "windows.txt");
    std::string line;
    std::string geometry;
    while (std::getline(list, line)) {
      // Title and width together pick the main window out of the tree, and the height is then
      // checked on the line that was kept.
      if (line.find("\"Tolvanic\"") != std::string::npos && line.find("1280x") != std::string::npos) geometry = line;
    }
    EXPECT_NE(geometry.find("1280x820"), std::string::npos) << "no 1280 by 820 window titled Tolvanic";
    // The window manager is told it cannot be made smaller than 900 by 620.
    std::istringstream fields(geometry);
    // The first word of an xwininfo tree line is the window id, which xprop needs to read the size
    // hints.
    std::string id;
    fields >> id;
    const std::string hints = "xprop -display " + VirtualDisplay::instance().name() + " -id " + id +
                              " WM_NORMAL_HINTS > '" + (dir_ / "hints.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(hints.c_str()), 0);
    std::ifstream hint_file(dir_ / "hints.txt");
    const std::string hint_text{std::istreambuf_iterator<char>(hint_file), {}};
    EXPECT_NE(hint_text.find("minimum size: 900 by 620"), std::string::npos) << hint_text;
  }

  // A page below a destination selects it in the sidebar.
  EXPECT_EQ(loads[1], "http://127.0.0.1:" + std::to_string(web_port_) + "/settings/providers/abc");
  EXPECT_EQ(first.all("selection "), std::vector<std::string>{"/settings/providers"});

  // Another host went to the system's handler; the web view stayed.
  EXPECT_EQ(first.all("external "), std::vector<std::string>{"https://example.invalid/outside"});
  EXPECT_EQ(js_result(results[3])["href"], "http://127.0.0.1:" + std::to_string(web_port_) + "/settings/providers/abc");
  EXPECT_EQ(first_line_written(opened), "https://example.invalid/outside");

  // Immersive mode hides the sidebar and restores what the user had, also a
  // sidebar the user had hidden.
  EXPECT_EQ(first.all("sidebar "),
            (std::vector<std::string>{"hidden", "visible", "hidden", "hidden", "hidden", "visible"}));
  EXPECT_EQ(first.all("immersive "), (std::vector<std::string>{"1", "0", "1", "0"}));
  // Two chunk failures were raised and one reload is expected, so a chunk that stays broken cannot
  // send the page into an endless reload.
  EXPECT_EQ(first.all("reload-from-origin").size(), 1u) << first.dump();
  EXPECT_EQ(first.all("load-finished ").size(), 3u);

  // A second shell finds the running services its own: no new processes.
  ShellRun second(dir_, "second", shell_env(), "wait load-finished\nsleep 300\nquit\n");
  ASSERT_TRUE(second.wait_exit(60s)) << second.dump();
  EXPECT_TRUE(second.find("reuse")) << second.dump();
  EXPECT_FALSE(second.find("spawn"));
  EXPECT_FALSE(second.find("terminate")) << "the second shell stopped services it had not started";
  EXPECT_TRUE(answers(web_port_));

  // Quitting the first shell ends the launcher it started, and with it the services.
  std::ofstream(stop) << "stop";
  ASSERT_TRUE(first.wait_exit(30s)) << first.dump();
  EXPECT_TRUE(first.find("terminate ")) << first.dump();
  // The shell may exit before its services have closed their sockets, so both ports get up to 10
  // seconds (100 tries, 100 ms apart) to stop answering.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !answers(web_port_) && !answers(backend_port_);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the services outlived the shell that started them";

  // The times come from each shell's own trace. Subtracting the "state starting" time leaves out
  // what passed before the shell began to look for services.
  const long started = first.find("state starting")->ms;
  const long shown = first.find("load-finished")->ms;
  const long reused = second.find("load-finished")->ms;
  std::cout << "cold start to the new-review page, services launched: " << shown << " ms (from starting: "
            << shown - started << " ms); services running: " << reused << " ms\n";
  for (const std::string& line : first.all("rss ")) std::cout << "idle resident memory " << line << " KiB\n";
  // Recorded as test properties, so the figures also appear in GoogleTest's XML or JSON report.
  // They are measured, not compared with a limit.
  RecordProperty("cold_start_launch_ms", static_cast<int>(shown));
  RecordProperty("cold_start_reuse_ms", static_cast<int>(reused));
}

TEST_F(DesktopShell, ServicesOfAnotherInstallationAreNotReused) {
  // Same ports, same page build, but another installation's token and runtime.
  std::optional<BackendProcess> backend;
  // Backend and web process share one token so that they work with each other, while it differs
  // from what this test's fresh home can hold.
  backend.emplace(dir_ / "other-data", std::vector<std::pair<std::string, std::string>>{
                                           {"VELTRIN_INTERNAL_API_TOKEN", std::string(64, 'o')},
                                           {"VELTRIN_RUNTIME_ID", "source:other"}});
  ASSERT_TRUE(backend->serving()) << backend->output();
  std::string build_id;
  // The foreign web process gets the build id shipped with this desktop shell, so a differing page
  // build cannot be the reason for the refusal.
  std::ifstream(backend_executable().parent_path() / "desktop-resources" / "web-build-id.txt") >> build_id;
  std::optional<WebProcess> web;
  web.emplace(backend->port(), std::vector<std::pair<std::string, std::string>>{
                                   {"VELTRIN_INTERNAL_API_TOKEN", std::string(64, 'o')},
                                   {"VELTRIN_WEB_BUILD_ID", build_id},
                                   {"VELTRIN_DESKTOP_TOKEN", std::string(64, 'p')},
                                   {"VELTRIN_WEB_ASSETS", built_web_assets()}});
  ASSERT_TRUE(web->serving()) << web->output();
  // Replaces the ports chosen in SetUp before shell_env() is called, so the shell looks exactly
  // where the foreign services listen.
  web_port_ = web->port();
  backend_port_ = backend->port();
  const fs::path gone_file = dir_ / "others-gone";

  const fs::path opened = install_recording_browser();
  const fs::path shots = artifacts();
  std::ostringstream steps;
  steps << "wait state starting\nsleep 600\n"
        << "shot " << (shots / "desktop-startup.png").string() << "\n"
        << "wait state failed\nsleep 500\n"
        << "shot " << (shots / "desktop-failure.png").string() << "\n"
        << "click-logs\n"
        << "wait-file " << gone_file.string() << "\n"
        << "click-reconnect\nwait state ready\nwait load-finished\nquit\n";
  // Eight polls bring the failure page up in about two seconds instead of twenty. The first and
  // the eighth are seven intervals apart, hence the lower bound of 7 * 250 = 1750 ms below.
  constexpr int poll_limit = 8;
  ShellRun shell(dir_, "other", shell_env(poll_limit), steps.str());
  // The screenshot follows the failed state in the script, so the first attempt is over when this
  // line appears.
  ASSERT_TRUE(shell.wait_for("shot " + (shots / "desktop-failure.png").string(), 60s)) << shell.dump();
  EXPECT_FALSE(shell.find("reuse")) << shell.dump();
  EXPECT_FALSE(shell.find("state ready"));
  ASSERT_EQ(shell.all("state failed ").size(), 1u);
  EXPECT_TRUE(shell.find("spawn sh"));
  const auto failed = shell.find("state failed ");
  ASSERT_TRUE(failed) << shell.dump();
  EXPECT_EQ(failed->text, "state failed 本地服务没有在预期时间内启动。请检查日志中的具体错误。");
  // Eight polls 250 ms apart.
  EXPECT_GE(failed->ms - shell.find("state starting")->ms, (poll_limit - 1) * 250);
  EXPECT_FALSE(shell.find("terminate")) << "another installation's services were signalled";
  // 查看日志 hands the log folder to the file manager.
  const std::string logs = "file://" + (home_ / ".local" / "state" / "veltrin").string();
  // click-logs comes after the screenshot waited for above, so its line may not be written yet and
  // needs a wait of its own.
  ASSERT_TRUE(shell.wait_for("open-logs", 10s)) << shell.dump();
  EXPECT_EQ(shell.all("open-logs "), std::vector<std::string>{logs});
  EXPECT_EQ(first_line_written(opened), (home_ / ".local" / "state" / "veltrin").string()) << "a local folder is handed over as a path";
  EXPECT_TRUE(answers(web_port_));
  EXPECT_TRUE(answers(backend_port_));

  // Once the ports are free, 重新连接 starts this checkout's services and pairs.
  web.reset();
  backend.reset();
  std::ofstream(gone_file) << "gone";
  ASSERT_TRUE(shell.wait_exit(90s)) << shell.dump();
  // One start and one launcher per attempt: the refused one and the one after reconnecting.
  EXPECT_EQ(shell.all("state starting").size(), 2u) << shell.dump();
  EXPECT_EQ(shell.all("spawn sh").size(), 2u);
  EXPECT_TRUE(shell.find("state ready"));
  EXPECT_TRUE(shell.find("load-finished http://127.0.0.1:" + std::to_string(web_port_) + "/"));
}

TEST_F(DesktopShell, ShortcutsWorkWhileThePageHasTheFocus) {
  if (!program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  // Focus goes into a text area first, so the key presses arrive while the page, not the window's
  // own controls, has the keyboard.
  const std::string steps =
      "wait load-finished\nsleep 300\n"
      "js document.querySelector('textarea').focus(); return document.activeElement.tagName\n"
      "keys ctrl+shift+h\nwait load-finished\n"
      // Straight away, while the history page may still be loading its script.
      "keys ctrl+n\nwait load-finished\nsleep 600\n"
      "js return location.pathname\n"
      "keys ctrl+r\nwait load-finished\nsleep 300\n"
      "js return location.pathname\nquit\n";
  ShellRun run(dir_, "keys", shell_env(), steps);
  ASSERT_TRUE(run.wait_exit(90s)) << run.dump();
  const std::string origin = "http://127.0.0.1:" + std::to_string(web_port_);
  // The strings keep their JSON quotes because they are compared as traced, without js_result.
  EXPECT_EQ(run.all("js "), (std::vector<std::string>{"\"TEXTAREA\"", "\"/\"", "\"/\""})) << run.dump();
  // Start page, history, new page, reload. The reload loads the same address again but adds no
  // selection line, so the next check expects two entries.
  EXPECT_EQ(run.all("load-finished "), (std::vector<std::string>{origin + "/", origin + "/runs", origin + "/", origin + "/"}));
  EXPECT_EQ(run.all("selection "), (std::vector<std::string>{"/runs", "/"}));
  EXPECT_FALSE(run.find("reload-from-origin")) << "leaving a page counted as a failed script chunk";
}

TEST_F(DesktopShell, AnInstalledShellRunsTheServicesItself) {
  // The tree `cmake --install` makes, in a folder of its own.
  const fs::path prefix = dir_ / "prefix";
  const std::string install = "cmake --install '" + backend_executable().parent_path().string() + "' --prefix '" +
                              prefix.string() + "' >'" + (dir_ / "install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  const fs::path shell = prefix / "bin" / "veltrin-desktop";
  ASSERT_TRUE(fs::exists(prefix / "lib" / "veltrin" / "web-ui" / "index.html"));
  ASSERT_TRUE(fs::exists(prefix / "share" / "applications" / "veltrin.desktop"));

  const std::string steps =
      "wait load-finished\nsleep 500\n"
      "js const health = await (await fetch('/mobile-access/health')).json(); "
      "return JSON.stringify({ runtime: health.runtime_id, session: (await fetch('/mobile-access/session')).status, "
      "api: (await fetch('/api/settings')).status })\nquit\n";
  // ShellRun reads the variable in its constructor, through desktop_executable(), so it can be
  // removed as soon as the object exists.
  setenv("VELTRIN_DESKTOP_EXE", shell.c_str(), 1);
  ShellRun run(dir_, "installed", shell_env(), steps);
  unsetenv("VELTRIN_DESKTOP_EXE");
  ASSERT_TRUE(run.wait_exit(90s)) << run.dump();
  EXPECT_TRUE(run.find("spawn veltrin-backend")) << run.dump();
  EXPECT_TRUE(run.find("spawn veltrin-web"));
  EXPECT_FALSE(run.find("spawn sh")) << "an installed shell ran a launcher";
  const auto results = run.all("js ");
  ASSERT_EQ(results.size(), 1u) << run.dump();
  const nlohmann::json page = js_result(results[0]);
  EXPECT_EQ(page["session"], 200) << page;
  EXPECT_EQ(page["api"], 200);
  std::string version;
  std::ifstream(prefix / "lib" / "veltrin" / "version.txt") >> version;
  const std::string runtime = page["runtime"].get<std::string>();
  EXPECT_EQ(runtime.rfind("linux:", 0), 0u) << runtime;
  // The prefix "linux:" takes 6 characters, which leaves 24 for the identifier after it.
  EXPECT_EQ(runtime.size(), 30u);

  // Data and tokens under the user's data folder, logs under the state folder.
  const fs::path app = home_ / ".local" / "share" / "veltrin";
  EXPECT_TRUE(fs::exists(app / "data" / "veltrin.sqlite3"));
  for (const char* token : {"backend-access.token", "desktop-access.token"}) {
    // Masking with perms::all drops the set-id and sticky bits. The rest must be exactly 0600:
    // read and write for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(app / "runtime" / token).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write) << token;
  }
  const fs::path logs = home_ / ".local" / "state" / "veltrin";
  // file_size throws when the file is missing, so a log that was never created fails the test as
  // an empty one does.
  EXPECT_GT(fs::file_size(logs / "backend.log"), 0u);
  EXPECT_GT(fs::file_size(logs / "frontend.log"), 0u);

  // Quitting stops the two services it started.
  EXPECT_EQ(run.all("terminate ").size(), 2u) << run.dump();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !answers(web_port_) && !answers(backend_port_);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the services outlived the shell that started them";
}

}  // namespace
}  // namespace veltrin::testing
