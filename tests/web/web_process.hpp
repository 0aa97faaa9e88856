#pragma once

// Starts the real veltrin-web executable beside a back end, the way the
// launcher does, on a free port.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace veltrin::testing {

// The built pages beside the executables; empty when they were not built.
std::string built_web_assets();

class WebProcess {
 public:
  WebProcess(int backend_port, std::vector<std::pair<std::string, std::string>> env);
  ~WebProcess();
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;

  bool serving() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& output() const { return output_; }

 private:
  int pid_ = -1;
  int output_fd_ = -1;
  int port_ = 0;
  std::string output_;
};

}  // namespace veltrin::testing
