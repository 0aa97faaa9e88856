#pragma once

// Makes the back end and the page server available before the web view is
// shown: reuses running services only when they prove to be this
// installation's own, otherwise starts them (the checkout's launcher, or the
// installed executables), waits for them and pairs the desktop session.
//
// Everything runs on the main loop; the platform interface delivers answers,
// timers and process exits there.

#include "desktop/core/pairing.hpp"
#include "desktop/core/shell_setup.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::desktop {

struct ServiceState {
  enum class Kind { idle, starting, ready, failed };
  Kind kind = Kind::idle;
  std::string message;  // failed only
  bool operator==(const ServiceState&) const = default;
};

inline constexpr const char* STARTUP_TIMEOUT_MESSAGE = "本地服务没有在预期时间内启动。请检查日志中的具体错误。";
inline constexpr const char* PAIRING_FAILED_MESSAGE = "桌面会话验证失败。请点击“重新连接”，或查看本机日志。";

struct ProcessLaunch {
  std::string executable;
  std::vector<std::string> arguments;
  std::string working_directory;
  std::vector<std::string> environment;  // NAME=value
  int output_fd = -1;                    // -1: the null device
  bool inherit_stdin = false;            // otherwise the null device
};

class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;
  // GET with a 1.5 s time-out over the shared session.
  virtual void fetch_health(const std::string& url, std::function<void(HttpReply)> done) = 0;
  // POST with a 60 s time-out over a session that neither sends nor keeps cookies.
  virtual void send_pairing(const PairingRequest& request, std::function<void(HttpReply)> done) = 0;
  // Puts the cookies into the web view's cookie store one after the other;
  // false when none of the lines made a cookie.
  virtual void store_cookies(const std::vector<std::string>& set_cookie_lines, const std::string& url,
                             std::function<void(bool)> done) = 0;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> done) = 0;
  // Starts a process; throws std::system_error when it cannot.
  virtual int spawn(const ProcessLaunch& process);
  // Calls back on the main loop when the process ended (and reaps it).
  virtual void watch_exit(int pid, std::function<void()> ended) = 0;
  virtual void terminate(int pid);
};

class ServiceController {
 public:
  using Trace = std::function<void(const std::string&)>;

  ServiceController(ServicePlatform& platform, ShellResources resources, Environment environment,
                    ShellSettings settings);
  ~ServiceController();

  const ServiceState& state() const { return state_; }
  const std::optional<std::string>& entry_url() const { return entry_url_; }
  bool starting_up() const { return startup_task_.has_value(); }

  // Begins a start-up sequence unless one is running.
  void start();
  // Abandons the running sequence and starts again; in the packaged
  // distribution the services this shell started are stopped first.
  void retry();
  // Abandons the running sequence; it publishes nothing more.
  void cancel_startup() { startup_task_.reset(); }
  // Asks the processes this shell started to end, and closes their logs.
  void stop_embedded_services();

  bool packaged() const { return resources_.packaged(); }
  std::filesystem::path log_directory() const;
  std::filesystem::path internal_token_file() const;
  std::filesystem::path desktop_token_file() const;
  std::optional<std::string> expected_runtime_id(const std::string& web_build_id) const;
  std::optional<std::string> expected_internal_api_id() const;

  void observe(std::function<void()> changed) { observers_.push_back(std::move(changed)); }
  void set_trace(Trace trace) { trace_ = std::move(trace); }

 private:
  struct Child {
    int pid = -1;
    std::shared_ptr<bool> running;
  };

  void set_state(ServiceState state);
  void trace(const std::string& line) const;
  bool current(std::uint64_t sequence) const { return startup_task_ == sequence; }
  void probe(std::function<void(bool)> done);
  void after_first_probe(std::uint64_t sequence, bool ready);
  void poll(std::uint64_t sequence, int attempts);
  void finish_startup(std::uint64_t sequence);
  void pair(std::uint64_t sequence, std::function<void(bool)> done);
  void fail(std::uint64_t sequence, const std::string& message);
  std::filesystem::path resolve_launcher() const;
  void launch(const std::filesystem::path& script);
  void launch_embedded_services();
  Child start_child(const ProcessLaunch& process);

  ServicePlatform& platform_;
  ShellResources resources_;
  Environment environment_;
  ShellSettings settings_;
  ServiceState state_;
  std::optional<std::string> entry_url_;
  std::optional<std::uint64_t> startup_task_;
  std::uint64_t sequences_ = 0;
  std::optional<Child> launcher_;
  std::optional<Child> backend_;
  std::optional<Child> frontend_;
  int backend_log_ = -1;
  int frontend_log_ = -1;
  std::vector<std::function<void()>> observers_;
  Trace trace_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrin::desktop
