#pragma once

namespace veltrin {

// Lowers the calling thread's priority by `by` steps of niceness (on Linux,
// niceness is per thread), so background work takes a processor from the
// event loop less often. Failing leaves it as it is, which is only slower
// for the loop.
void lower_this_threads_priority(int by);

}  // namespace veltrin
