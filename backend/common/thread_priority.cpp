/*
 * Raises the calling thread's niceness through its kernel thread id, capped at 19.
 */
#include "common/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veltrin {

void lower_this_threads_priority(int by) {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  // -1 is also a valid niceness, so only errno marks a failure.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, thread, std::min(19, current + by));
}

}  // namespace veltrin
