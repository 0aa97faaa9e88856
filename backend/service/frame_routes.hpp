#pragma once

namespace veltrin::service {

class Application;

// The routes that belong to the service frame itself: the health probe and
// the fixed settings document.
void add_frame_routes(Application& app);

}  // namespace veltrin::service
