/*
 * Answers the health probe and the settings request with small JSON documents that need no store
 * or engine.
 */
#include "service/frame_routes.hpp"

#include "maintenance/version.hpp"
#include "service/application.hpp"
#include "service/http_json.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

// The id is taken by value so that the coroutine frame owns its copy while the response is being
// made.
boost::asio::awaitable<Response> health(std::string internal_api_id) {
  co_return json_response(200, {
                                   {"status", "ok"},
                                   {"service", "veltrin-lab"},
                                   {"runtime_id", maintenance::runtime_identity()},
                                   {"internal_api_id", internal_api_id},
                               });
}

boost::asio::awaitable<Response> settings() {
  // Built once, on the first request, and reused unchanged afterwards.
  static const nlohmann::json document = {
      {"default_mode", "standard"},
      {"fixed_seats", 4},
      {"limits", {{"max_model_calls", 8}, {"max_tokens", 40000}, {"timeout_seconds", 120}}},
      {"privacy", {{"store_questions", true}, {"send_traces", false}}},
      {"appearance", {{"theme", "light"}, {"editable", false}}},
  };
  co_return json_response(200, document);
}

}  // namespace

void add_frame_routes(Application& app) {
  // Derived once at registration and captured by value; the handler holds this identifier and not
  // the token itself.
  const std::string internal_api_id = token_identifier(app.boundary().internal_api_token);
  app.router().add("GET", "/api/health", [internal_api_id](Request&) { return health(internal_api_id); });
  app.router().add("GET", "/api/settings", [](Request&) { return settings(); });
}

}  // namespace veltrin::service
