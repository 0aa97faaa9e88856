#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veltrin::maintenance {

// Starts `argv` in a session of its own, in `working_dir`, with this
// process's environment and its standard streams on /dev/null, and does not
// wait for it (a thread reaps it when it ends). Throws std::runtime_error
// when it cannot be started.
void start_detached(const std::vector<std::string>& argv, const std::filesystem::path& working_dir);

}  // namespace veltrin::maintenance
