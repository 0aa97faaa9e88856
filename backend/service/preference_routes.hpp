#pragma once

// The user's preferences: live seat output, model prices and their currency.

#include "providers/preferences.hpp"

namespace veltrin::store {
class Store;
}

namespace veltrin::service {

class Application;

struct PreferenceRouteContext {
  store::Store& store;
  providers::PreferenceStore& preferences;
};

// The context must outlive the application.
void add_preference_routes(Application& app, PreferenceRouteContext& context);

}  // namespace veltrin::service
