/*
 * Brings the local services up and publishes the outcome as a state and an entry address. A
 * start-up run probes the health address first; a matching answer leads straight to pairing,
 * otherwise processes are launched and the probe repeats until it succeeds or the attempts run
 * out. Each run has a sequence number, and its callbacks stop once current no longer accepts it.
 * Callbacks that use the controller also hold a weak pointer to alive_, which expires with the
 * controller, and must test it before touching a member.
 */
#include "desktop/core/service_controller.hpp"

#include "desktop/core/identity.hpp"
#include "desktop/core/service_files.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace veltrin::desktop {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

std::string temporary_directory(const Environment& environment) {
  const auto it = environment.find("TMPDIR");
  return it == environment.end() || it->second.empty() ? std::string("/tmp") : it->second;
}

}  // namespace

int ServicePlatform::spawn(const ProcessLaunch& process) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!process.inherit_stdin) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (process.output_fd >= 0) {
    // File actions run in the child in the order they were added. Both output streams end up on
    // the same descriptor, so errors and normal output share one log.
    posix_spawn_file_actions_adddup2(&actions, process.output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, process.output_fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (!process.working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, process.working_directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child inherits blocked and ignored signals. The empty mask and the default actions make sure
  // that SIGTERM from terminate reaches it with its usual effect, whatever this process has set
  // for itself.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Both arrays must end with a null pointer. Their entries point into the strings of process,
  // which therefore have to stay unchanged until posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(process.executable.c_str())};
  for (const std::string& argument : process.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& line : process.environment) envp.push_back(const_cast<char*>(line.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawn(&pid, process.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno, so it is kept in a variable
  // while the two objects are destroyed.
  if (error != 0) throw std::system_error(error, std::generic_category(), "无法启动 " + process.executable);
  return pid;
}

void ServicePlatform::terminate(int pid) { ::kill(pid, SIGTERM); }

ServiceController::ServiceController(ServicePlatform& platform, ShellResources resources, Environment environment,
                                     ShellSettings settings)
    : platform_(platform),
      resources_(std::move(resources)),
      environment_(std::move(environment)),
      settings_(settings) {}

ServiceController::~ServiceController() { *alive_ = false; }

void ServiceController::set_state(ServiceState state) {
  // The message is part of the comparison: a repeated failure with the same text is not announced
  // again, one with another text is.
  if (state_ == state) return;
  state_ = std::move(state);
  switch (state_.kind) {
    case ServiceState::Kind::idle: trace("state idle"); break;
    case ServiceState::Kind::starting: trace("state starting"); break;
    case ServiceState::Kind::ready: trace("state ready"); break;
    case ServiceState::Kind::failed: trace("state failed " + state_.message); break;
  }
  for (const auto& observer : observers_) observer();
}

void ServiceController::trace(const std::string& line) const {
  if (trace_) trace_(line);
}

fs::path ServiceController::log_directory() const {
  return packaged() ? packaged_locations(environment_).log_dir : source_log_dir(environment_);
}

fs::path ServiceController::internal_token_file() const {
  return (packaged() ? packaged_locations(environment_).runtime_dir : source_runtime_dir(environment_)) /
         INTERNAL_TOKEN_FILE;
}

fs::path ServiceController::desktop_token_file() const {
  return (packaged() ? packaged_locations(environment_).runtime_dir : source_runtime_dir(environment_)) /
         DESKTOP_TOKEN_FILE;
}

// A checkout is identified by its web build, a package by its install root and version. Without
// either of the latter there is no expected value, and probe then answers false.
std::optional<std::string> ServiceController::expected_runtime_id(const std::string& web_build_id) const {
  if (resources_.has_project_path()) return source_runtime_identity(web_build_id);
  const auto version = resources_.version();
  const auto root = resources_.install_root();
  if (!version || !root) return std::nullopt;
  return packaged_runtime_identity(*root, *version);
}

std::optional<std::string> ServiceController::expected_internal_api_id() const {
  // The file is read at each call, so a token that launch_embedded_services creates between two
  // probes counts for the next one.
  const auto token = read_token(internal_token_file());
  if (!token) return std::nullopt;
  return internal_api_identifier(*token);
}

void ServiceController::start() {
  if (startup_task_) return;
  set_state({ServiceState::Kind::starting, {}});
  const std::uint64_t sequence = ++sequences_;
  // Must be set before the probe, whose callback drops answers for a run that is not current.
  startup_task_ = sequence;
  std::weak_ptr<bool> alive = alive_;
  probe([this, alive, sequence](bool ready) {
    if (alive.expired() || !current(sequence)) return;
    after_first_probe(sequence, ready);
  });
}

void ServiceController::retry() {
  // Clearing the task makes the old run's pending callbacks stop and lets start pass its guard.
  startup_task_.reset();
  if (entry_url_) {
    entry_url_.reset();
    for (const auto& observer : observers_) observer();
  }
  // In a checkout the launcher is left running, and the new run's first probe may find its
  // services ready.
  if (packaged()) stop_embedded_services();
  start();
}

// Anything uncertain counts as not ready: a transport error, another status, a body that is not
// JSON, or an expected value that cannot be determined. The expected values are worked out when
// the answer arrives, not when the request is sent.
void ServiceController::probe(std::function<void(bool)> done) {
  std::weak_ptr<bool> alive = alive_;
  platform_.fetch_health(settings_.origin() + std::string(HEALTH_PATH),
                         [this, alive, done = std::move(done)](HttpReply reply) {
                           if (alive.expired()) return;
                           if (!reply.received || reply.status != 200) return done(false);
                           const auto health = parse_health_body(reply.body);
                           if (!health) return done(false);
                           const auto web_build_id = resources_.web_build_id();
                           if (!web_build_id) return done(false);
                           const auto runtime_id = expected_runtime_id(*web_build_id);
                           const auto api_id = expected_internal_api_id();
                           if (!runtime_id || !api_id) return done(false);
                           done(matches_health(&*health, *web_build_id, *runtime_id, *api_id));
                         });
}

void ServiceController::after_first_probe(std::uint64_t sequence, bool ready) {
  if (ready) {
    trace("reuse");
    finish_startup(sequence);
    return;
  }
  try {
    if (packaged()) {
      launch_embedded_services();
    } else {
      launch(resolve_launcher());
    }
  } catch (const std::exception& error) {
    // Ends whatever was started before the exception and closes the logs before the failure is
    // announced.
    stop_embedded_services();
    fail(sequence, error.what());
    return;
  }
  poll(sequence, 0);
}

// Probes until the services answer as expected. With a poll_limit of 3, probes run with attempts
// 0, 1 and 2; after the third failure one more 250 ms wait passes, then 2 + 1 >= 3 ends the run.
// The wait begins only after an answer, so probes of one run do not overlap and slow answers
// lengthen the total time.
void ServiceController::poll(std::uint64_t sequence, int attempts) {
  if (!current(sequence)) return;
  std::weak_ptr<bool> alive = alive_;
  probe([this, alive, sequence, attempts](bool ready) {
    if (alive.expired() || !current(sequence)) return;
    if (ready) return finish_startup(sequence);
    platform_.after(std::chrono::milliseconds(250), [this, alive, sequence, attempts] {
      if (alive.expired() || !current(sequence)) return;
      if (attempts + 1 >= settings_.poll_limit) return fail(sequence, STARTUP_TIMEOUT_MESSAGE);
      poll(sequence, attempts + 1);
    });
  });
}

void ServiceController::fail(std::uint64_t sequence, const std::string& message) {
  if (!current(sequence)) return;
  // Released before the state is published, so an observer that reacts to the failure by calling
  // start is not turned away.
  startup_task_.reset();
  set_state({ServiceState::Kind::failed, message});
}

void ServiceController::finish_startup(std::uint64_t sequence) {
  std::weak_ptr<bool> alive = alive_;
  pair(sequence, [this, alive, sequence](bool paired) {
    if (alive.expired() || !current(sequence)) return;
    startup_task_.reset();
    if (!paired) return set_state({ServiceState::Kind::failed, PAIRING_FAILED_MESSAGE});
    // Observers hear of the address while the state is still starting; by the time it turns ready,
    // the address is in place.
    entry_url_ = settings_.origin();
    for (const auto& observer : observers_) observer();
    set_state({ServiceState::Kind::ready, {}});
  });
}

void ServiceController::pair(std::uint64_t sequence, std::function<void(bool)> done) {
  const auto token = read_token(desktop_token_file());
  if (!token) return done(false);
  const PairingRequest request = pairing_request(settings_.origin(), *token);
  std::weak_ptr<bool> alive = alive_;
  // The address is copied into the callback because request is a local that is gone when a later
  // answer arrives.
  platform_.send_pairing(request, [this, alive, sequence, url = request.url, done = std::move(done)](HttpReply reply) {
    // An abandoned sequence hands nothing to the web view.
    if (alive.expired() || !current(sequence)) return;
    const std::vector<std::string> lines = paired_cookie_lines(reply);
    if (lines.empty()) return done(false);
    platform_.store_cookies(lines, url, done);
  });
}

fs::path ServiceController::resolve_launcher() const {
  // The resource directory is required even in a checkout, and a launcher bundled there takes
  // precedence over the project's own.
  if (!resources_.dir) throw ServiceError(ServiceError::Kind::launcher_missing);
  const fs::path bundled = *resources_.dir / "launcher" / LAUNCHER_NAME;
  if (is_executable_file(bundled)) return bundled;
  const auto project = resources_.project_path();
  if (!project) throw ServiceError(ServiceError::Kind::launcher_missing);
  const fs::path checkout = *project / "desktop" / LAUNCHER_NAME;
  if (is_executable_file(checkout)) return checkout;
  throw ServiceError(ServiceError::Kind::launcher_missing);
}

ServiceController::Child ServiceController::start_child(const ProcessLaunch& process) {
  // The running flag is shared by all copies of the Child, so the exit watcher's copy can clear it
  // for the one stored in the controller.
  Child child{platform_.spawn(process), std::make_shared<bool>(true)};
  trace("spawn " + fs::path(process.executable).filename().string() + " " + std::to_string(child.pid));
  return child;
}

void ServiceController::launch(const fs::path& script) {
  Environment environment = environment_;
  environment["VELTRIN_NO_BROWSER"] = "1";
  ProcessLaunch process{"/bin/sh", {script.string()}, temporary_directory(environment_), environment_lines(environment),
                   -1, true};
  Child child = start_child(process);
  launcher_ = child;
  std::weak_ptr<bool> alive = alive_;
  // The system may reuse a process number, so the flag's pointer is compared as well; it
  // identifies exactly this child.
  platform_.watch_exit(child.pid, [this, alive, child] {
    *child.running = false;
    if (alive.expired()) return;
    // A newer launcher is left alone.
    if (launcher_ && launcher_->pid == child.pid && launcher_->running == child.running) launcher_.reset();
  });
}

void ServiceController::launch_embedded_services() {
  if (!resources_.dir) throw ServiceError(ServiceError::Kind::embedded_runtime_missing);
  const fs::path dir = *resources_.dir;
  const fs::path backend = dir / "veltrin-backend";
  const fs::path web = dir / "veltrin-web";
  std::error_code ignored;
  const auto web_build_id = resources_.web_build_id();
  const auto version = resources_.version();
  const auto install_root = resources_.install_root();
  // All required pieces are checked before any folder, token or process is created, so an
  // incomplete package changes nothing on disk.
  if (!is_executable_file(backend) || !is_executable_file(web) || !fs::is_regular_file(dir / "web-ui" / "index.html", ignored) ||
      !web_build_id || !version || !install_root) {
    throw ServiceError(ServiceError::Kind::embedded_runtime_missing);
  }
  const PackagedLocations locations = packaged_locations(environment_);
  for (const fs::path& folder : {locations.app_root, locations.data_dir, locations.runtime_dir, locations.log_dir}) {
    fs::create_directories(folder);
  }
  // Restricts the folder to its owner before the tokens are written into it, even if it existed
  // with wider permissions.
  fs::permissions(locations.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);

  EmbeddedValues values;
  values.locations = locations;
  values.internal_token = read_or_create_token(locations.runtime_dir / INTERNAL_TOKEN_FILE);
  values.desktop_token = read_or_create_token(locations.runtime_dir / DESKTOP_TOKEN_FILE);
  values.remote_token = random_token();
  values.install_root = *install_root;
  values.version = *version;
  // Computed as in expected_runtime_id for a package, so the value passed on here equals the one
  // probe later compares with.
  values.runtime_id = packaged_runtime_identity(*install_root, *version);
  values.web_build_id = *web_build_id;
  values.web_port = settings_.web_port;
  values.backend_port = settings_.backend_port;
  const EmbeddedEnvironments environments = embedded_environments(environment_, values);

  backend_log_ = open_log(locations.log_dir / "backend.log");
  frontend_log_ = open_log(locations.log_dir / "frontend.log");

  std::vector<std::string> backend_arguments;
  std::vector<std::string> web_arguments;
  // Both sides must agree on the port: 8123 gives the back end "--port 8123" and the page server
  // "--backend-port 8123". Without a configured port both lists stay empty.
  if (settings_.backend_port) {
    backend_arguments = {"--port", std::to_string(*settings_.backend_port)};
    web_arguments = {"--backend-port", std::to_string(*settings_.backend_port)};
  }
  const ProcessLaunch backend_spec{backend.string(), backend_arguments, dir.string(),
                                 environment_lines(environments.backend), backend_log_, false};
  const ProcessLaunch web_spec{web.string(), web_arguments, dir.string(), environment_lines(environments.frontend),
                             frontend_log_, false};
  std::weak_ptr<bool> alive = alive_;
  const auto watch = [this](const Child& child) {
    // The callback holds just its copy of the child, so it can still run after the controller is
    // gone.
    platform_.watch_exit(child.pid, [child] { *child.running = false; });
  };
  backend_ = start_child(backend_spec);
  watch(*backend_);
  try {
    frontend_ = start_child(web_spec);
  } catch (...) {
    // The back end is already running here and would be left without its page server. The later
    // call from after_first_probe finds nothing more to stop.
    stop_embedded_services();
    throw;
  }
  watch(*frontend_);
}

void ServiceController::stop_embedded_services() {
  for (std::optional<Child>* child : {&launcher_, &frontend_, &backend_}) {
    // A child known to have ended gets no signal, since its process number may already belong to
    // another process. The others are asked to end without being waited for, and their records are
    // dropped at once.
    if (*child && *(*child)->running) {
      trace("terminate " + std::to_string((*child)->pid));
      platform_.terminate((*child)->pid);
    }
    child->reset();
  }
  for (int* fd : {&frontend_log_, &backend_log_}) {
    // The children write through their own duplicates, so closing these descriptors does not cut
    // off their last output.
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace veltrin::desktop
