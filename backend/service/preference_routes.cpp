/*
 * Serves the one shared set of preferences over HTTP. A GET answers with the store's current
 * value. A PUT parses the body into a record, then hands the replacement, as an action, to the
 * idempotency helper together with the optional key header and a JSON fingerprint of the parsed
 * record. The action writes the record and reads it back, and that JSON becomes the answer.
 */
#include "service/preference_routes.hpp"

#include "common/compact_json.hpp"
#include "common/json_reader.hpp"
#include "service/application.hpp"
#include "service/http_json.hpp"
#include "service/idempotency.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

const FieldPath BODY{std::string("body")};

std::string json_text(const nlohmann::json& value) { return compact_json(value); }
nlohmann::json json_from_text(const std::string& text) { return nlohmann::json::parse(text); }

boost::asio::awaitable<Response> get_preferences(PreferenceRouteContext* context, Request&) {
  co_return json_response(200, providers::to_json(context->preferences.current()));
}

boost::asio::awaitable<std::optional<nlohmann::json>> store_preferences(PreferenceRouteContext* context,
                                                                        providers::Preferences preferences) {
  context->preferences.replace(preferences);
  co_return providers::to_json(context->preferences.current());
}

boost::asio::awaitable<Response> put_preferences(PreferenceRouteContext* context, Request& request) {
  const auto preferences = read_record<providers::Preferences>(parse_json_body(request), BODY);
  std::optional<std::string> key;
  if (const auto header = request.header(IDEMPOTENCY_KEY_HEADER)) key = std::string(*header);
  Headers headers;
  // The lambda captures the record by value and store_preferences takes it by value, so the
  // coroutine owns its data once the lambda has returned.
  IdempotentAction<nlohmann::json> action = [context, preferences] { return store_preferences(context, preferences); };
  const nlohmann::json fingerprint = providers::to_json(preferences);
  // The fingerprint is built from the parsed record, not the raw body, so two bodies that differ
  // only in spacing or key order give the same one.
  const nlohmann::json result = co_await execute_idempotent_model_action<nlohmann::json>(
      context->store, "preferences", std::move(key), fingerprint, std::move(action), headers,
      IdempotentRecordCodec<nlohmann::json>{json_text, json_from_text});
  Response response = json_response(200, result);
  // The helper was handed this list by reference; what it put there goes out with the answer.
  for (const auto& field : headers) response.headers.set(field.name, field.value);
  co_return response;
}

}  // namespace

void add_preference_routes(Application& app, PreferenceRouteContext& context) {
  PreferenceRouteContext* c = &context;
  Router& router = app.router();
  router.add("GET", "/api/preferences", [c](Request& r) { return get_preferences(c, r); });
  router.add("PUT", "/api/preferences", [c](Request& r) { return put_preferences(c, r); });
}

}  // namespace veltrin::service
