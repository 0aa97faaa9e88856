#pragma once

// The process-wide components of the back end, assembled once in a fixed
// order before the port is opened.

#include "service/application.hpp"

#include <filesystem>
#include <memory>

namespace veltrin::store {
class Store;
}

namespace veltrin::service {

struct BackendOptions {
  std::filesystem::path database_path;
  std::filesystem::path executable_dir;
};

class Backend {
 public:
  // Any failure here ends the process before it listens.
  static std::unique_ptr<Backend> assemble(const BackendOptions& options);
  ~Backend();

  Application& app() { return *app_; }
  store::Store& store() { return *store_; }

 private:
  Backend() = default;

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Application> app_;
};

}  // namespace veltrin::service
