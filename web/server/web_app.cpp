/*
 * Answers HTTP requests in two stages around a shared session store. admit gives the request its
 * id, then returns either an error response or nullopt to let it through. dispatch routes by path
 * and repeats none of the host or session checks, so it must run only after admit has returned
 * nullopt. A successful pair adds a session, which later requests prove by cookie through paired.
 */
#include "web/server/web_app.hpp"

#include "common/text.hpp"
#include "service/api_error.hpp"
#include "service/boundary.hpp"
#include "service/http_json.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::web {

namespace {

using service::Request;
using service::Response;

constexpr std::string_view API_PREFIX = "/api/";
constexpr std::string_view HEALTH_PATH = "/mobile-access/health";
constexpr std::string_view PAIR_PATH = "/mobile-access/pair";
constexpr std::string_view SESSION_PATH = "/mobile-access/session";

// Anything but GET and HEAD counts as a change, unknown methods included, so a new method meets
// the Origin check by default.
bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD"; }

Response no_store(Response response) {
  response.headers.set("Cache-Control", "no-store");
  return response;
}

Response method_not_allowed(const Request& request, std::string allow) {
  service::Headers headers;
  headers.set("Allow", std::move(allow));
  return service::error_response(request, 405, "METHOD_NOT_ALLOWED", "请求方法不受支持。", headers);
}

Response pairing_refused(const Request& request, int status, std::string_view message) {
  nlohmann::json body = {{"paired", false},
                         {"detail", message},
                         {"error", {{"code", "PAIRING_REFUSED"}, {"message", message}, {"request_id", request.request_id}}}};
  return no_store(service::json_response(status, body));
}

}  // namespace

// Keeps references to config, assets and relay, so all three must outlive the app. The origins
// from config.port are provisional: with port 0 the real number is known only after binding, and
// set_listening_port then replaces the list.
WebApp::WebApp(const WebConfig& config, const AssetStore& assets, BackendRelay& relay)
    : config_(config),
      assets_(assets),
      relay_(relay),
      origins_(page_origins(config.port)),
      secrets_(config.desktop_token, config.remote_token) {}

void WebApp::set_listening_port(unsigned short port) { origins_ = page_origins(port); }

bool WebApp::paired(const Request& request) const {
  // Several Cookie fields may arrive; any one may carry the session.
  for (const auto& field : request.headers) {
    if (to_lower_ascii(field.name) != "cookie") continue;
    if (const auto id = cookie_value(field.value, SESSION_COOKIE); id && sessions_.valid(*id)) return true;
  }
  return false;
}

std::optional<Response> WebApp::admit(Request& request) const {
  // Set before the first check so that a refusal already has an id; pairing_refused later puts the
  // same one in its body.
  request.request_id = service::new_request_id();
  if (!service::request_host_is_trusted(request)) {
    return service::error_response(request, 400, "INVALID_HOST", "请求主机不受信任。");
  }
  if (request.path.starts_with(API_PREFIX)) {
    if (!fetch_site_allows(request.header("Sec-Fetch-Site"))) {
      return service::error_response(request, 403, "UNTRUSTED_BROWSER_ORIGIN", "浏览器来源不受信任。");
    }
    // Reads are exempt because browsers commonly leave Origin off same-origin GETs; the
    // Sec-Fetch-Site check above still covers them.
    if (changes_state(request.method) && !origin_is_own(request.header("Origin"), origins_)) {
      return service::error_response(request, 403, "UNTRUSTED_BROWSER_ORIGIN", "浏览器来源不受信任。");
    }
    if (!paired(request)) {
      return no_store(service::error_response(request, 401, "SESSION_REQUIRED",
                                              "这个浏览器还没有与本机服务配对。请打开启动 Veltrin 时显示的链接。"));
    }
  }
  return std::nullopt;
}

// The final 0 also covers health and session, whose handlers never read a body; a new route that
// takes one needs its own case here.
std::size_t WebApp::body_limit(Request& request) const {
  if (request.path.starts_with(API_PREFIX)) return MAX_RELAYED_BODY;
  if (request.path == PAIR_PATH) return MAX_PAIRING_BODY;
  return 0;
}

Response WebApp::payload_too_large(const Request& request) const {
  return service::error_response(request, 413, "PAYLOAD_TOO_LARGE", "请求内容过大。");
}

boost::asio::awaitable<Response> WebApp::health() const {
  nlohmann::json body = {{"service", "veltrin-mobile-access"}, {"web_build_id", config_.web_build_id}};
  const std::optional<std::string> backend = co_await relay_.health();
  // Text that fails to parse becomes a discarded value instead of throwing, and no answer becomes
  // null; neither is an object, so both end in the 503.
  nlohmann::json identity = backend ? nlohmann::json::parse(*backend, nullptr, false) : nlohmann::json();
  // is_object must come first, as value() throws on other types. A missing key yields null, which
  // fails is_string just as a wrong type does.
  if (!identity.is_object() || !identity.value("runtime_id", nlohmann::json()).is_string() ||
      !identity.value("internal_api_id", nlohmann::json()).is_string()) {
    body["status"] = "backend_unavailable";
    body["message"] = "本机后端服务没有响应。";
    co_return no_store(service::json_response(503, body));
  }
  body["status"] = "ok";
  body["runtime_id"] = identity["runtime_id"];
  body["internal_api_id"] = identity["internal_api_id"];
  co_return no_store(service::json_response(200, body));
}

Response WebApp::pair(const Request& request) const {
  // A pairing must come from one of our own pages: a cross-site form or
  // script cannot send these two headers with our values.
  if (!origin_is_own(request.header("Origin"), origins_) || !referer_is_own(request.header("Referer"), origins_) ||
      !fetch_site_allows(request.header("Sec-Fetch-Site"))) {
    return pairing_refused(request, 403, "配对请求必须来自 Veltrin 自己的页面。");
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
    return pairing_refused(request, 400, "配对请求需要令牌。");
  }
  // check can use up the one-time code, so it runs after the origin and body checks: a request
  // refused by those leaves the code usable.
  const PairingResult result = secrets_.check(body["token"].get<std::string>());
  if (result == PairingResult::refused) {
    return pairing_refused(request, 403, "配对令牌无效或已经用过。请重新运行 ./veltrin run，打开新显示的链接。");
  }
  Response response = no_store(service::json_response(200, {{"paired", true}}));
  // The session is made last, so refused attempts never push an older one out of a full store.
  response.headers.add("Set-Cookie", session_cookie(sessions_.create()));
  return response;
}

Response WebApp::session(const Request& request) const {
  return no_store(service::json_response(200, {{"paired", paired(request)}}));
}

boost::asio::awaitable<Response> WebApp::dispatch(Request& request) const {
  Response response;
  // "/api/x" is relayed whatever its method, while "/api" without the final slash falls through to
  // the built pages.
  if (request.path.starts_with(API_PREFIX)) {
    response = co_await relay_.forward(request);
  } else if (request.path == HEALTH_PATH) {
    if (request.method == "GET") {
      response = co_await health();
    } else {
      response = method_not_allowed(request, "GET");
    }
  } else if (request.path == PAIR_PATH) {
    response = request.method == "POST" ? pair(request) : method_not_allowed(request, "POST");
  } else if (request.path == SESSION_PATH) {
    response = request.method == "GET" ? session(request) : method_not_allowed(request, "GET");
  } else if (request.method == "GET" || request.method == "HEAD") {
    response = assets_.serve(request);
  } else {
    response = method_not_allowed(request, "GET, HEAD");
  }
  co_return response;
}

}  // namespace veltrin::web
