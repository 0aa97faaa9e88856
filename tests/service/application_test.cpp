/*
 * Sends requests through a complete Application and checks the answers a client would see. The
 * fixture adds the frame routes and small handlers that echo, throw or report which route ran, so
 * each test can follow one path through the boundary checks, routing, the handler and the error
 * envelope. make_request sends no internal token and api_request does, which is how the tests
 * separate a refusal at the boundary from one further in. Some tests change process environment
 * variables or the global logger registry, so their setup and cleanup order matters.
 */
#include "service/application.hpp"

#include "common/json_reader.hpp"
#include "service/api_error.hpp"
#include "service/frame_routes.hpp"
#include "service/http_json.hpp"
#include "service/request_params.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <set>
#include <sstream>

using namespace veltrin;
using namespace veltrin::service;
using namespace veltrin::testing;
using nlohmann::json;

namespace {

struct Limits {
  // Used when the body has no limits object or the object leaves the key out.
  int max_tokens = 40000;
  static Limits from_json(const json& j, JsonReader& r, const FieldPath& at) {
    Limits limits;
    ObjectFields fields(j, r, at);
    // The range check runs only if the key was present and readable, so a text value such as
    // "many" is reported once, as a wrong type.
    if (fields.optional("max_tokens", limits.max_tokens) && limits.max_tokens < 1) {
      fields.fail("max_tokens", "必须大于 0");
    }
    // Called after the declared fields, which is why an undeclared key comes last in the error
    // message: limits.max_tokens, then extra.
    fields.reject_unknown();
    return limits;
  }
};

struct Ask {
  std::string question;
  Limits limits;
  static Ask from_json(const json& j, JsonReader& r, const FieldPath& at) {
    Ask ask;
    ObjectFields fields(j, r, at);
    fields.required("question", ask.question);
    fields.optional("limits", ask.limits);
    fields.reject_unknown();
    return ask;
  }
};

boost::asio::awaitable<Response> echo_ask(Request& request) {
  // The "body" root marks where the error came from; the message shown to the client leaves it out
  // and says limits.max_tokens, not body.limits.max_tokens.
  const Ask ask = read_record<Ask>(parse_json_body(request), FieldPath{std::string("body")});
  co_return json_response(200, {{"question", ask.question}, {"max_tokens", ask.limits.max_tokens}});
}

boost::asio::awaitable<Response> throw_api_error(Request&) {
  throw ApiError(409, "HIGH_RISK_STATE_CONFLICT", "高风险案件状态已变化。");
  // Never reached, but the co_return makes this function a coroutine. Without it the exception
  // would leave the plain call itself rather than the awaited result. The other throwing handlers
  // depend on the same thing.
  co_return Response{};
}

boost::asio::awaitable<Response> throw_http_error(Request& request) {
  // Takes the status from the path, so one route can test how different codes are mapped.
  const int status = std::stoi(std::string(request.path_param("status").value_or("400")));
  throw HttpError(status, "请求过于频繁");
  co_return Response{};
}

boost::asio::awaitable<Response> throw_untyped_detail(Request&) {
  // No detail at all, which makes the application supply its general message.
  throw HttpError(400, std::nullopt);
  co_return Response{};
}

boost::asio::awaitable<Response> legacy_write(Request&) {
  // Throws while the legacy switch is off, so the empty response below is returned only when it is
  // on.
  require_legacy_workspace_write();
  co_return Response{};
}

boost::asio::awaitable<Response> leak_secret(Request&) {
  throw std::runtime_error("sk-very-secret-key");
  co_return Response{};
}

// The name is taken by value because the coroutine body starts after the call returns; a reference
// to the temporary string made from the literal would be dangling by then.
boost::asio::awaitable<Response> named_route(std::string name, Request& request) {
  QueryParams query(request);
  const long long limit = query.integer_or("limit", 50, 1, 200);
  query.finish();
  std::string id;
  // The compare route has no run_id in its path, so the check is skipped there and the answer
  // carries an empty id.
  if (request.path_param("run_id")) id = path_id(request, "run_id", RUN_ID_PATTERN);
  co_return json_response(200, {{"route", name}, {"run_id", id}, {"limit", limit}});
}

// GoogleTest builds a new fixture for each test, so routes or a write barrier set in one test do
// not reach the next.
class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : app_(AppInfo{}, test_boundary()) {
    add_frame_routes(app_);
    auto& router = app_.router();
    // The 4096-byte limit belongs to this route alone and is what the oversized body test runs
    // into.
    router.add("POST", "/api/ask", echo_ask, RouteOptions{4096});
    router.add("GET", "/api/fail/api-error", throw_api_error);
    router.add("GET", "/api/fail/http/{status}", throw_http_error);
    router.add("GET", "/api/fail/untyped", throw_untyped_detail);
    router.add("POST", "/api/fail/legacy", legacy_write);
    router.add("GET", "/api/fail/unexpected", leak_secret);
    // Must be added before the {run_id} route: routes are tried in order, and "compare" would
    // otherwise be taken for a run id.
    router.add("GET", "/api/runs/compare", [](Request& r) { return named_route("compare", r); });
    router.add("GET", "/api/runs/{run_id}", [](Request& r) { return named_route("run", r); });
    router.add("DELETE", "/api/runs/{run_id}", [](Request& r) { return named_route("delete", r); });
  }

  Response send(Request request) { return handle(app_, std::move(request)); }

  // Checks what all error answers share: detail repeats error.message, and the request id in the
  // body equals the one in the header, so a user can quote either.
  static void expect_envelope(const Response& response, int status, const std::string& code) {
    EXPECT_EQ(response.status, status) << response.body;
    const json body = body_json(response);
    EXPECT_EQ(body["error"]["code"], code) << response.body;
    EXPECT_EQ(body["detail"], body["error"]["message"]);
    EXPECT_EQ(response.headers.get(REQUEST_ID_HEADER).value_or(""), body["error"]["request_id"].get<std::string>());
  }

  Application app_;
};

}  // namespace

TEST_F(ApplicationTest, HealthAnswersWithoutTokenWithFourTextValues) {
  setenv("VELTRIN_RUNTIME_ID", "   ", 1);
  const Response response = send(make_request("GET", "/api/health"));
  // Cleared before the first ASSERT, which would leave the test early and let the variable leak
  // into later tests.
  unsetenv("VELTRIN_RUNTIME_ID");
  ASSERT_EQ(response.status, 200);
  // Compares the whole object, so an added key fails the test too. A runtime id of only white
  // space is reported as "development".
  EXPECT_EQ(body_json(response), json({{"status", "ok"},
                                       {"service", "veltrin-lab"},
                                       {"runtime_id", "development"},
                                       {"internal_api_id", token_identifier(TEST_TOKEN)}}));
  EXPECT_EQ(response.headers.get(REQUEST_ID_HEADER)->size(), 32u);
}

TEST_F(ApplicationTest, SettingsIsTheFixedDocumentBehindTheToken) {
  expect_envelope(send(make_request("GET", "/api/settings")), 403, "INTERNAL_API_AUTH_REQUIRED");
  const Response response = send(api_request("GET", "/api/settings"));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(body_json(response), json::parse(R"({"default_mode":"standard","fixed_seats":4,
      "limits":{"max_model_calls":8,"max_tokens":40000,"timeout_seconds":120},
      "privacy":{"store_questions":true,"send_traces":false},
      "appearance":{"theme":"light","editable":false}})"));
}

TEST_F(ApplicationTest, BoundaryRefusalsInOrder) {
  struct Case {
    Request request;
    int status;
    const char* code;
    const char* message;
  };
  // The API requests that carry a token are spoiled in one header each, so the code names the
  // check that refused them. The request for "/" shows that the host check also covers paths
  // outside the API.
  Case cases[] = {
      {api_request("GET", "/api/settings", "", {{"Host", "192.168.1.5:8001"}}), 400, "INVALID_HOST",
       "请求主机不受信任。"},
      {make_request("GET", "/", {{"Host", "evil.example"}}), 400, "INVALID_HOST", "请求主机不受信任。"},
      {api_request("GET", "/api/settings", "", {{INTERNAL_API_HEADER, ""}}), 403, "INTERNAL_API_AUTH_REQUIRED",
       "请求未通过 Veltrin 内部服务认证。"},
      {api_request("GET", "/api/settings", "", {{"Origin", "http://203.0.113.7:3000"}}), 403,
       "UNTRUSTED_BROWSER_ORIGIN", "浏览器来源不受信任。"},
      {api_request("GET", "/api/settings", "", {{"Sec-Fetch-Site", "cross-site"}}), 403, "UNTRUSTED_BROWSER_ORIGIN",
       "浏览器来源不受信任。"},
      // A preflight carries no token, so a page cannot call the API directly.
      {make_request("OPTIONS", "/api/settings",
                    {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}}),
       403, "INTERNAL_API_AUTH_REQUIRED", "请求未通过 Veltrin 内部服务认证。"},
  };
  // The loop variable is not const because the request is moved out of the case; the expected
  // status, code and message stay usable afterwards.
  for (Case& c : cases) {
    const Response response = send(std::move(c.request));
    expect_envelope(response, c.status, c.code);
    EXPECT_EQ(body_json(response)["detail"], c.message);
  }
}

TEST_F(ApplicationTest, CrossOriginLayerServesTheFrontEnd) {
  // The path is outside /api, so this preflight is answered without a token; the same kind of
  // request to /api/settings is refused.
  const Response preflight = send(make_request(
      "OPTIONS", "/", {{"Origin", "http://127.0.0.1:3000"}, {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "x-veltrin-internal-token"}}));
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers"), "x-veltrin-internal-token");

  const Response answer = send(api_request("GET", "/api/settings", "", {{"Origin", "http://localhost:3000"}}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin"), "http://localhost:3000");

  // A private network origin passes the boundary and gets its answer, but without the allow header
  // a browser will not let the page read it.
  const Response other = send(api_request("GET", "/api/settings", "", {{"Origin", "http://192.168.1.20:3000"}}));
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.headers.contains("Access-Control-Allow-Origin"));
}

TEST_F(ApplicationTest, TypedFailuresBecomeTheEnvelope) {
  const Response conflict = send(api_request("GET", "/api/fail/api-error"));
  expect_envelope(conflict, 409, "HIGH_RISK_STATE_CONFLICT");
  EXPECT_EQ(body_json(conflict)["detail"], "高风险案件状态已变化。");

  expect_envelope(send(api_request("GET", "/api/fail/http/429")), 429, "RATE_LIMITED");
  // 418 has no code of its own and falls back to REQUEST_FAILED, unlike 429 and 400.
  expect_envelope(send(api_request("GET", "/api/fail/http/418")), 418, "REQUEST_FAILED");
  const Response untyped = send(api_request("GET", "/api/fail/untyped"));
  expect_envelope(untyped, 400, "INVALID_REQUEST");
  EXPECT_EQ(body_json(untyped)["detail"], "请求无法完成。");

  // The switch must be off whatever the surrounding environment says, or the handler would return
  // its empty response instead of throwing.
  unsetenv("VELTRIN_ENABLE_LEGACY_WORKSPACE");
  const Response retired = send(api_request("POST", "/api/fail/legacy"));
  expect_envelope(retired, 410, "FEATURE_RETIRED");
  EXPECT_EQ(retired.headers.get("Deprecation"), "true");
  EXPECT_EQ(retired.headers.get("Sunset"), "Thu, 31 Dec 2026 00:00:00 GMT");
  EXPECT_TRUE(retired.headers.contains("Warning"));
}

TEST_F(ApplicationTest, BodyValidationNamesTheFields) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string message;
  };
  // Field errors are collected and named together, as in the first case, where question is missing
  // and max_tokens is 0. Bodies that fail before any field is read, through bad syntax, a wrong
  // content type or a top level that is no object, get the general sentence without names.
  const Case cases[] = {
      {R"({"limits":{"max_tokens":0}})", "application/json",
       "请求参数不完整或格式不正确。 请检查字段：question, limits.max_tokens。"},
      {R"({"question":"q","extra":1,"limits":{"max_tokens":"many"}})", "application/json",
       "请求参数不完整或格式不正确。 请检查字段：limits.max_tokens, extra。"},
      {"{not json", "application/json", "请求参数不完整或格式不正确。"},
      {"", "application/json", "请求参数不完整或格式不正确。"},
      {R"(["question"])", "application/json", "请求参数不完整或格式不正确。"},
      {R"({"question":"q"})", "text/plain", "请求参数不完整或格式不正确。"},
      {std::string(200, '[') + std::string(200, ']'), "application/json", "请求参数不完整或格式不正确。"},
  };
  for (const Case& c : cases) {
    const Response response = send(api_request("POST", "/api/ask", c.body, {{"Content-Type", c.content_type}}));
    expect_envelope(response, 422, "VALIDATION_ERROR");
    EXPECT_EQ(body_json(response)["detail"], c.message) << c.body;
  }
  const Response ok = send(api_request("POST", "/api/ask", R"({"question":"生活","limits":{"max_tokens":9}})"));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(body_json(ok), json({{"question", "生活"}, {"max_tokens", 9}}));
}

TEST_F(ApplicationTest, BodyOverRouteLimitIsRefused) {
  // 5000 spaces exceed the route's 4096 bytes. They are not valid JSON either, so 413 instead of
  // 422 shows that the size is checked before parsing.
  const Response response = send(api_request("POST", "/api/ask", std::string(5000, ' ')));
  expect_envelope(response, 413, "PAYLOAD_TOO_LARGE");
}

TEST_F(ApplicationTest, UnexpectedFailureIsLoggedNotShown) {
  // The sink keeps a reference to this stream, so the stream must outlive the logger's use of it.
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // Registering a name that is already taken throws in spdlog, so any earlier logger has to go
  // first.
  spdlog::drop("veltrin.api");
  spdlog::register_logger(std::make_shared<spdlog::logger>("veltrin.api", sink));

  const Response response = send(api_request("GET", "/api/fail/unexpected?x=1"));
  // Removes the logger before the checks, so the registry does not keep a sink that writes to a
  // stream this test is about to destroy.
  spdlog::drop("veltrin.api");

  expect_envelope(response, 500, "INTERNAL_ERROR");
  EXPECT_EQ(body_json(response)["detail"], "服务暂时无法完成请求，请使用排错编号查看诊断信息。");
  EXPECT_EQ(response.body.find("sk-very-secret"), std::string::npos);
  // The id the client receives must be the one in the log line, since it is the only link between
  // the neutral message and the real cause.
  const std::string request_id(*response.headers.get(REQUEST_ID_HEADER));
  EXPECT_NE(captured.str().find("Unhandled API error request_id=" + request_id +
                                " method=GET path=/api/fail/unexpected"),
            std::string::npos)
      << captured.str();
  EXPECT_NE(captured.str().find("sk-very-secret-key"), std::string::npos);
}

TEST_F(ApplicationTest, UnknownPathAndMethodAnswerWithEnvelope) {
  // An unknown API path still needs the token first.
  expect_envelope(send(make_request("GET", "/api/nowhere")), 403, "INTERNAL_API_AUTH_REQUIRED");
  const Response missing = send(api_request("GET", "/api/nowhere"));
  expect_envelope(missing, 404, "RESOURCE_NOT_FOUND");
  EXPECT_TRUE(body_json(missing).contains("detail"));
  // Outside /api no token is needed, so the request gets as far as routing and ends in a plain
  // 404.
  expect_envelope(send(make_request("GET", "/")), 404, "RESOURCE_NOT_FOUND");

  const Response wrong_method = send(api_request("PUT", "/api/runs/abc"));
  expect_envelope(wrong_method, 405, "REQUEST_FAILED");
  // Lists the methods registered for the matching path, in the order they were added.
  EXPECT_EQ(wrong_method.headers.get("Allow"), "GET, DELETE");
}

TEST_F(ApplicationTest, RoutesMatchInOrderWithTypedParameters) {
  EXPECT_EQ(body_json(send(api_request("GET", "/api/runs/compare")))["route"], "compare");
  const json run = body_json(send(api_request("GET", "/api/runs/run_1-a?limit=7")));
  EXPECT_EQ(run, json({{"route", "run"}, {"run_id", "run_1-a"}, {"limit", 7}}));

  // A leading hyphen breaks RUN_ID_PATTERN, though hyphens and underscores inside an id are
  // accepted above.
  const Response bad_id = send(api_request("GET", "/api/runs/-bad"));
  expect_envelope(bad_id, 422, "VALIDATION_ERROR");
  EXPECT_EQ(body_json(bad_id)["detail"], "请求参数不完整或格式不正确。 请检查字段：run_id。");

  // Zero is just below the range of 1 to 200 given in named_route; a value that is no number is
  // refused with the same status.
  const Response bad_limit = send(api_request("GET", "/api/runs/abc?limit=0"));
  EXPECT_EQ(body_json(bad_limit)["detail"], "请求参数不完整或格式不正确。 请检查字段：limit。");
  const Response not_number = send(api_request("GET", "/api/runs/abc?limit=ten"));
  EXPECT_EQ(not_number.status, 422);
  // Percent-encoded slashes decode into the path and no longer match one segment.
  EXPECT_EQ(send(api_request("GET", "/api/runs/a%2Fb")).status, 404);
}

TEST_F(ApplicationTest, EveryResponseHasItsOwnRequestId) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const Response response =
        send(make_request("GET", "/api/health", {{REQUEST_ID_HEADER, "client-chosen"}}));
    const std::string id(response.headers.get(REQUEST_ID_HEADER).value_or(""));
    EXPECT_NE(id, "client-chosen");
    EXPECT_TRUE(ids.insert(id).second);
    // The health body has no request id, so the header is the only place to find it. The id sent
    // by the client is ignored.
    EXPECT_EQ(response.body.find(id), std::string::npos);
  }
}

TEST_F(ApplicationTest, WritesAreAnsweredOnlyAfterTheWriteBarrierAndReadsWithoutIt) {
  std::vector<std::string> barrier_calls;
  bool fail = false;
  // Captures by reference, so setting fail later changes the barrier already installed, and
  // barrier_calls shows how often it ran.
  app_.set_write_barrier([&]() -> boost::asio::awaitable<void> {
    barrier_calls.push_back("barrier");
    if (fail) throw std::runtime_error("数据未能写入磁盘：Input/output error");
    co_return;
  });
  EXPECT_EQ(send(api_request("GET", "/api/runs/run-1")).status, 200);
  EXPECT_TRUE(barrier_calls.empty()) << "a read does not wait for the disk";

  EXPECT_EQ(send(api_request("DELETE", "/api/runs/run-1")).status, 200);
  EXPECT_EQ(barrier_calls.size(), 1u);
  // A refused write may still have recorded something: it waits too.
  EXPECT_EQ(send(api_request("POST", "/api/ask", "{}")).status, 422);
  EXPECT_EQ(barrier_calls.size(), 2u);

  // A write whose commit did not reach the disk is not reported as done.
  fail = true;
  // The handler itself succeeds; the exception from the barrier replaces its 200 with an error.
  const Response failed = send(api_request("DELETE", "/api/runs/run-1"));
  expect_envelope(failed, 500, "INTERNAL_ERROR");
}
