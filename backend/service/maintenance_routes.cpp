/*
 * Answers the update and diagnostics routes by calling the maintenance code and turning its
 * outcomes into HTTP responses; refusals leave the handlers as HttpError. Installing an update and
 * exporting diagnostics need the in-app request header, and so does a forced version check outside
 * the App Store distribution. The handlers keep no state of their own and reach the update manager
 * and the stores through pointers taken from the route context.
 */
#include "service/maintenance_routes.hpp"

#include "common/clock.hpp"
#include "maintenance/diagnostics.hpp"
#include "maintenance/release_fetch.hpp"
#include "maintenance/update_manager.hpp"
#include "maintenance/updater.hpp"
#include "maintenance/version.hpp"
#include "service/api_error.hpp"
#include "service/application.hpp"
#include "service/http_json.hpp"
#include "service/request_params.hpp"
#include "service/router.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

using maintenance::UpdateError;

bool in_app(const Request& request) {
  return maintenance::install_request_is_allowed(request.header(maintenance::IN_APP_REQUEST_HEADER));
}

boost::asio::awaitable<Response> check_update(Request& request) {
  QueryParams query(request);
  const bool refresh = query.boolean("refresh").value_or(false);
  query.finish();
  // An App Store build is answered here even with refresh=true, so it neither needs the in-app
  // header nor fetches a release.
  if (maintenance::is_app_store_distribution()) co_return json_response(200, maintenance::app_store_update_info());
  if (refresh && !in_app(request)) throw HttpError(403, std::string("只能从 Veltrin 软件内强制刷新版本信息。"));
  std::optional<std::string> failure;
  nlohmann::json answer;
  try {
    const maintenance::Release release = co_await maintenance::fetch_release(refresh);
    answer = maintenance::public_update_info(release);
  } catch (const UpdateError& error) {
    failure = error.what();
  }
  // One failure ends in two ways: with refresh=true the caller insisted on a fresh answer and gets
  // a 503, otherwise a 200 whose body is built from the failure text.
  if (failure) {
    if (refresh) throw HttpError(503, *failure);
    answer = maintenance::unavailable_update_info(*failure);
  }
  co_return json_response(200, answer);
}

boost::asio::awaitable<Response> update_status(maintenance::UpdateManager* updates) {
  co_return json_response(200, updates->status());
}

// The distribution, the caller and the installation are checked in that order before anything
// starts. An UpdateError from start becomes a 409, like an installation that cannot update itself.
boost::asio::awaitable<Response> install_update(maintenance::UpdateManager* updates, Request& request) {
  if (maintenance::is_app_store_distribution()) {
    throw HttpError(409, std::string("Mac App Store 版本只能通过 App Store 更新。"));
  }
  if (!in_app(request)) throw HttpError(403, std::string("只能从 Veltrin 软件内启动更新。"));
  const maintenance::Installation installation = maintenance::installation_info();
  if (!installation.can_auto_update) throw HttpError(409, installation.reason);
  nlohmann::json state;
  try {
    state = updates->start();
  } catch (const UpdateError& error) {
    throw HttpError(409, std::string(error.what()));
  }
  co_return json_response(200, state);
}

boost::asio::awaitable<Response> export_diagnostics(MaintenanceRouteContext* context, Request& request) {
  if (!in_app(request)) throw HttpError(403, std::string("只能从 Veltrin 软件内生成诊断包。"));
  std::string bundle =
      maintenance::build_diagnostic_bundle(context->runs, context->providers, context->assignments);
  Response response;
  response.status = 200;
  response.body = std::move(bundle);
  response.headers.set("Content-Type", "application/zip");
  response.headers.set("Content-Disposition",
                       "attachment; filename=\"" + maintenance::diagnostic_file_name(utc_now()) + "\"");
  response.headers.set("X-Veltrin-Diagnostics-Schema", std::to_string(maintenance::DIAGNOSTICS_SCHEMA_VERSION));
  co_return response;
}

}  // namespace

void add_maintenance_routes(Application& app, MaintenanceRouteContext& context) {
  maintenance::UpdateManager* updates = &context.updates;
  // These lambdas are plain functions that pass their captures on as arguments, which the
  // coroutine frame keeps. A lambda that was itself a coroutine would read its captures through
  // the closure object after each suspension.
  app.router().add("GET", "/api/update/check", [](Request& request) { return check_update(request); });
  app.router().add("GET", "/api/update/status", [updates](Request&) { return update_status(updates); });
  app.router().add("POST", "/api/update/install",
                   [updates](Request& request) { return install_update(updates, request); });
  app.router().add("GET", "/api/diagnostics/export",
                   [context = &context](Request& request) { return export_diagnostics(context, request); });
}

}  // namespace veltrin::service
