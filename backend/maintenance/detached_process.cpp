/*
 * Launches a program through posix_spawn, with the child's session, streams and directory laid
 * down beforehand in attributes and file actions.
 */
#include "maintenance/detached_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltrin::maintenance {

void start_detached(const std::vector<std::string>& argv, const std::filesystem::path& working_dir) {
  if (argv.empty()) throw std::runtime_error("没有可启动的更新命令。");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument array has to end in a null pointer, which the reserve above counted in.
  args.push_back(nullptr);
  pid_t pid = 0;
  // The first argument is taken as a path, without a search of PATH. Failure comes back as the
  // returned error number, so that goes to strerror, not errno.
  const int result = posix_spawn(&pid, args.front(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) throw std::runtime_error(std::string("无法启动更新助手：") + std::strerror(result));
  // An ended child stays a zombie until it is waited for; a wait interrupted by a signal starts
  // again.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace veltrin::maintenance
