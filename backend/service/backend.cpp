#include "service/backend.hpp"

#include "service/app_info.hpp"
#include "service/frame_routes.hpp"
#include "store/store.hpp"

namespace veltrin::service {

Backend::~Backend() = default;

std::unique_ptr<Backend> Backend::assemble(const BackendOptions& options) {
  std::unique_ptr<Backend> backend(new Backend());
  backend->store_ = store::Store::open(options.database_path);

  AppInfo info;
  info.version = current_version(options.executable_dir);
  BoundaryConfig boundary;
  boundary.internal_api_token = load_internal_api_token();
  boundary.trusted_frontend_ports = load_trusted_frontend_ports();
  backend->app_ = std::make_unique<Application>(std::move(info), std::move(boundary));

  add_frame_routes(*backend->app_);
  return backend;
}

}  // namespace veltrin::service
