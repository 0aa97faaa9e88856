/*
 * Runs the page server as a child process and learns from its printed start-up line which port it
 * took. The constructor forks, joins the child's output to a pipe and reads until that line
 * appears. On a timeout, end of output or failed read it returns with the port still zero, so
 * callers check serving() and show output() as the reason. The destructor stops the child and
 * reaps it.
 */
#include "web/web_process.hpp"

#include "support/backend_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace veltrin::testing {

namespace {

std::string web_executable() {
  if (const char* path = std::getenv("VELTRIN_WEB_EXE")) return path;
  return (backend_executable().parent_path() / "veltrin-web").string();
}

}  // namespace

std::string built_web_assets() {
  if (const char* path = std::getenv("VELTRIN_WEB_ASSETS")) return path;
  const auto dir = backend_executable().parent_path() / "web-ui";
  return std::filesystem::exists(dir / "index.html") ? dir.string() : std::string();
}

WebProcess::WebProcess(int backend_port, std::vector<std::pair<std::string, std::string>> env) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const std::string executable = web_executable();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    setenv("HOSTNAME", "127.0.0.1", 1);
    // Port 0 lets the system pick a free port, so the number is known only from the line matched
    // below.
    setenv("PORT", "0", 1);
    // These are set last and overwrite, so a caller's HOSTNAME or PORT wins over the two above.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const std::string backend = std::to_string(backend_port);
    ::execl(executable.c_str(), executable.c_str(), "--backend-port", backend.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipe_fds[1]);
  output_fd_ = pipe_fds[0];
  // One deadline covers the whole wait: each poll gets just the time left, so steady output cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  static const std::regex announced("已启动：http://127\\.0\\.0\\.1:(\\d+)");
  std::smatch match;
  while (!std::regex_search(output_, match, announced)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{output_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(output_fd_, chunk, sizeof chunk);
    if (n <= 0) return;
    output_.append(chunk, static_cast<std::size_t>(n));
  }
  port_ = std::stoi(match[1]);
}

WebProcess::~WebProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 500 waits of 10 ms give the child about five seconds to end by itself before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::close(output_fd_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(output_fd_);
}

}  // namespace veltrin::testing
