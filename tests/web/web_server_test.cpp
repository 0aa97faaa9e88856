// veltrin-web against a real back end: identity, pairing, the relay's
// boundaries, event-stream relaying and the page paths.

#include "support/backend_process.hpp"
#include "web/web_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

using namespace veltrin::testing;
using nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace {

// Long and distinctive, so finding it in an answer means a leak and not a chance match.
const std::string INTERNAL = "web-relay-internal-token-0123456789abcdefghijklmnop";
const std::string DESKTOP = std::string(64, 'd');
const std::string CODE = std::string(64, 'c');
const std::string BUILD_ID = "test-build-7";

std::string assets_dir() { return built_web_assets(); }

class WebServerTest : public ::testing::Test {
 protected:
  // One back end serves the whole suite, so runs created by one test are still there in the next.
  // The page server is started anew in SetUp, which gives each test an unspent code and no
  // sessions.
  static void SetUpTestSuite() {
    data_dir_ = fresh_temp_dir("web");
    backend_ = new BackendProcess(data_dir_, {{"VELTRIN_INTERNAL_API_TOKEN", INTERNAL},
                                             {"VELTRIN_RUNTIME_ID", "source:" + BUILD_ID}});
  }
  static void TearDownTestSuite() {
    // The back end goes before its data folder, so the folder is not removed under a running
    // process.
    delete backend_;
    backend_ = nullptr;
    std::filesystem::remove_all(data_dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(backend_->serving()) << backend_->output();
    // The internal token has to be the same value the back end was given, because both sides of
    // the relay share it. The desktop token and the one-time code are known to the page server
    // alone.
    web_ = std::make_unique<WebProcess>(backend_->port(), HeaderList{{"VELTRIN_INTERNAL_API_TOKEN", INTERNAL},
                                                                      {"VELTRIN_DESKTOP_TOKEN", DESKTOP},
                                                                      {"VELTRIN_REMOTE_TOKEN", CODE},
                                                                      {"VELTRIN_WEB_BUILD_ID", BUILD_ID},
                                                                      {"VELTRIN_WEB_ASSETS", assets_dir()}});
    ASSERT_TRUE(web_->serving()) << web_->output();
    // Can be built only now, because the port is chosen when the server starts. Requests that need
    // an own-page origin compare against exactly this text.
    origin_ = "http://127.0.0.1:" + std::to_string(web_->port());
  }

  // Every answer the page could see goes through here, so the internal token's
  // absence is checked on all of them.
  HttpAnswer call(const std::string& method, const std::string& target, HeaderList headers = {},
                  const std::string& body = {}) {
    HttpConnection connection(web_->port());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto answer = connection.request(method, target, headers, body);
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    // With no answer the expectation above has already failed; the empty answer lets the test go
    // on to its own checks without reading an empty optional.
    HttpAnswer result = answer.value_or(HttpAnswer{});
    expect_no_internal_token(result);
    return result;
  }

  static void expect_no_internal_token(const HttpAnswer& answer) {
    EXPECT_EQ(answer.body.find(INTERNAL), std::string::npos);
    for (const auto& [name, value] : answer.headers) {
      EXPECT_EQ(value.find(INTERNAL), std::string::npos) << name;
      EXPECT_NE(name, "x-veltrin-internal-token");
    }
  }

  HttpAnswer pair(const std::string& token, HeaderList headers) {
    // Goes through call(), so the JSON content type is added and the answer is searched for the
    // internal token like the others.
    return call("POST", "/mobile-access/pair", std::move(headers), json{{"token", token}, {"device", "desktop"}}.dump());
  }

  // Pairing needs both headers: the refusal cases below show that leaving out either one is enough
  // to fail.
  HeaderList own_page() { return {{"Origin", origin_}, {"Referer", origin_ + "/pair"}}; }

  // A paired session's Cookie header.
  std::string session() {
    // Uses the desktop token because it can pair repeatedly; the code would be spent after one
    // call.
    const HttpAnswer answer = pair(DESKTOP, own_page());
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::smatch match;
    const std::string cookie = answer.header("set-cookie");
    EXPECT_TRUE(std::regex_search(cookie, match, std::regex("veltrin_session=([0-9a-f]{64})")));
    // Keeps just the name and value, since attributes such as Path and HttpOnly belong in
    // Set-Cookie and not in a Cookie header.
    return "veltrin_session=" + match[1].str();
  }

  std::string create_run(const std::string& cookie) {
    const HttpAnswer answer = call("POST", "/api/runs", {{"Cookie", cookie}, {"Origin", origin_}},
                                   R"({"question":"我们团队应该如何安排下季度的工作重点？"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // A missing "id" gives an empty string, which is why callers assert that the result is not
    // empty before building a path from it.
    return json::parse(answer.body).value("id", "");
  }

  static inline std::filesystem::path data_dir_;
  static inline BackendProcess* backend_ = nullptr;
  std::unique_ptr<WebProcess> web_;
  std::string origin_;
};

TEST_F(WebServerTest, HealthRelaysTheBackEndsIdentityWithItsOwnBuild) {
  // Asks the back end directly, past the page server, so the relayed identity is compared with an
  // independent answer.
  const HttpAnswer backend_health = [&] {
    HttpConnection connection(backend_->port());
    return connection.request("GET", "/api/health").value_or(HttpAnswer{});
  }();
  const json expected = json::parse(backend_health.body);
  const HttpAnswer answer = call("GET", "/mobile-access/health");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json health = json::parse(answer.body);
  EXPECT_EQ(health["service"], "veltrin-mobile-access");
  EXPECT_EQ(health["web_build_id"], BUILD_ID);
  EXPECT_EQ(health["runtime_id"], "source:" + BUILD_ID);
  EXPECT_EQ(health["runtime_id"], expected["runtime_id"]);
  EXPECT_EQ(health["internal_api_id"], expected["internal_api_id"]);
}

TEST_F(WebServerTest, PairingRefusesWrongTokensAndForeignPages) {
  std::string near = DESKTOP;
  near.back() = 'e';
  struct Case {
    std::string name;
    std::string token;
    HeaderList headers;
  };
  // Each case spoils one thing and keeps the rest valid, so a refusal can be put down to that one
  // thing. The origin and referer cases all carry the correct desktop token, which shows that
  // knowing the token is not enough.
  const std::vector<Case> cases = {
      {"wrong token", near, own_page()},
      {"empty token", "", own_page()},
      {"foreign origin", DESKTOP, {{"Origin", "http://evil.example:3000"}, {"Referer", origin_ + "/pair"}}},
      {"origin on another port", DESKTOP, {{"Origin", "http://127.0.0.1:1"}, {"Referer", origin_ + "/pair"}}},
      {"no origin", DESKTOP, {{"Referer", origin_ + "/pair"}}},
      {"no referer", DESKTOP, {{"Origin", origin_}}},
      {"foreign referer", DESKTOP, {{"Origin", origin_}, {"Referer", "http://evil.example/pair"}}},
      {"cross-site fetch", DESKTOP, {{"Origin", origin_}, {"Referer", origin_ + "/pair"}, {"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = pair(c.token, c.headers);
    EXPECT_NE(answer.status, 200) << c.name;
    // A refusal must not hand out a cookie, whatever its status says, because the cookie is what
    // opens the relay.
    EXPECT_EQ(answer.header("set-cookie"), "") << c.name;
    EXPECT_NE(answer.body.find("\"paired\":false"), std::string::npos) << c.name << answer.body;
  }
  // Not JSON at all.
  EXPECT_EQ(call("POST", "/mobile-access/pair", own_page(), "token=x").status, 400);
  EXPECT_EQ(call("GET", "/mobile-access/pair").status, 405);
}

TEST_F(WebServerTest, DesktopPairingSetsAStrictHttpOnlySessionCookie) {
  const HttpAnswer answer = pair(DESKTOP, own_page());
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body)["paired"], true);
  const std::string cookie = answer.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  // The cookie carries a session id of its own, so the long-lived desktop token does not end up in
  // the browser's cookie store.
  EXPECT_EQ(cookie.find(DESKTOP), std::string::npos);
}

TEST_F(WebServerTest, TheOneTimeCodePairsOnce) {
  EXPECT_EQ(pair(CODE, own_page()).status, 200);
  // The same request as before, headers included, so the spent code is the sole reason for the
  // 403. The desktop token still pairs afterwards, so spending the code does not close pairing as
  // a whole.
  EXPECT_EQ(pair(CODE, own_page()).status, 403);
  EXPECT_EQ(pair(DESKTOP, own_page()).status, 200);
}

TEST_F(WebServerTest, NoApiRelayWithoutASession) {
  // Three requests without a valid session: no cookie, a well-formed cookie that was not issued,
  // and the internal token sent by the client itself. The last must not stand in for a session,
  // even with the right value.
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Cookie", "veltrin_session=" + std::string(64, 'a')}},
                                    HeaderList{{"X-Veltrin-Internal-Token", INTERNAL}}}) {
    const HttpAnswer answer = call("GET", "/api/settings", headers);
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["error"]["code"], "SESSION_REQUIRED");
  }
  const std::string cookie = session();
  // Reading needs the session cookie but no Origin header; the next test shows that changes need
  // both.
  EXPECT_EQ(call("GET", "/api/settings", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(call("GET", "/mobile-access/session", {{"Cookie", cookie}}).body, R"({"paired":true})");
  // Without a cookie this route still answers with a plain "false" instead of an error, so a page
  // can ask whether it is paired.
  EXPECT_EQ(call("GET", "/mobile-access/session").body, R"({"paired":false})");
}

TEST_F(WebServerTest, ChangesNeedTheOwnPageOrigin) {
  const std::string cookie = session();
  const std::string body = R"({"question":"这条请求不应该建立任何审议记录"})";
  // The session is valid in all three cases, so the cookie alone does not permit a change. The
  // last case has the right origin too and fails on the cross-site marker.
  for (const HeaderList& headers : {HeaderList{{"Cookie", cookie}},
                                    HeaderList{{"Cookie", cookie}, {"Origin", "http://evil.example"}},
                                    HeaderList{{"Cookie", cookie}, {"Origin", origin_}, {"Sec-Fetch-Site", "cross-site"}}}) {
    const HttpAnswer answer = call("POST", "/api/runs", headers, body);
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["error"]["code"], "UNTRUSTED_BROWSER_ORIGIN");
  }
  // The query is the percent-encoded start of the refused question. Searching for it, instead of
  // counting all runs, keeps runs made by other tests on the shared back end out of the total;
  // zero shows that none of the refused requests was stored.
  const json list = json::parse(call("GET", "/api/runs?q=%E8%BF%99%E6%9D%A1%E8%AF%B7%E6%B1%82", {{"Cookie", cookie}}).body);
  EXPECT_EQ(list["total"], 0);
  EXPECT_EQ(call("DELETE", "/api/runs/none", {{"Cookie", cookie}}).status, 403);
  // The run does not exist, so 404 is the sign that the request passed the origin check; without
  // an Origin the same request stopped at 403.
  EXPECT_EQ(call("DELETE", "/api/runs/none", {{"Cookie", cookie}, {"Origin", origin_}}).status, 404);
}

TEST_F(WebServerTest, RefusesForeignHosts) {
  // A good and a foreign Host are sent in both orders, so a server that looked at just the first
  // or just the last one would fail a case.
  for (const std::string hosts : {"Host: evil.example:3000\r\n", "Host: 127.0.0.1\r\nHost: evil.example:3000\r\n",
                                  "Host: evil.example:3000\r\nHost: 127.0.0.1\r\n"}) {
    HttpConnection connection(web_->port());
    // Written by hand so that the request carries exactly these Host lines, duplicates included.
    connection.send_raw("GET / HTTP/1.1\r\n" + hosts + "\r\n");
    const auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << hosts;
    EXPECT_EQ(answer->status, 400) << hosts;
  }
}

TEST_F(WebServerTest, RelaysTheBackEndsAnswersAndErrorsAsTheyAre) {
  const std::string cookie = session();
  const std::string id = create_run(cookie);
  ASSERT_FALSE(id.empty());
  const HttpAnswer run = call("GET", "/api/runs/" + id, {{"Cookie", cookie}});
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(json::parse(run.body)["id"], id);
  // Response headers have to survive the relay as well as status and body; this one lets a request
  // be traced.
  EXPECT_FALSE(run.header("x-veltrin-request-id").empty());
  const HttpAnswer missing = call("GET", "/api/runs/does-not-exist", {{"Cookie", cookie}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"]["message"], "运行记录不存在");
  // The same request twice with one idempotency key acts once.
  const HeaderList keyed = {{"Cookie", cookie}, {"Origin", origin_}, {"Idempotency-Key", "web-relay-key-1"}};
  const std::string body = R"({"question":"幂等键经过转发后仍然只建立一次审议"})";
  const HttpAnswer first = call("POST", "/api/runs", keyed, body);
  const HttpAnswer second = call("POST", "/api/runs", keyed, body);
  // Equal ids show that the key reached the back end and the second POST created nothing new. The
  // replay header on the second answer has to come back through the relay too.
  EXPECT_EQ(json::parse(first.body)["id"], json::parse(second.body)["id"]);
  EXPECT_EQ(second.header("idempotency-replayed"), "true");
}

TEST_F(WebServerTest, TheInAppMarkerCrossesOnlyOnThePagesOwnRequests) {
  const std::string cookie = session();
  const HttpAnswer exported = call("GET", "/api/diagnostics/export",
                                   {{"Cookie", cookie}, {"X-Veltrin-Request", "app"}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.header("content-type"), "application/zip");
  EXPECT_EQ(exported.header("x-veltrin-diagnostics-schema"), "1");
  EXPECT_TRUE(exported.header("content-disposition").starts_with("attachment; filename=\"veltrin-diagnostics-"));
  // Zip archives begin with the bytes "PK", so this shows that binary content arrives from its
  // first byte on.
  EXPECT_TRUE(exported.body.starts_with("PK"));
  // A navigation the user typed carries no marker a script could have set.
  const HttpAnswer typed = call("GET", "/api/diagnostics/export",
                                {{"Cookie", cookie}, {"X-Veltrin-Request", "app"}, {"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(typed.status, 403);
  EXPECT_EQ(json::parse(typed.body)["error"]["message"], "只能从 Veltrin 软件内生成诊断包。");
}

TEST_F(WebServerTest, StreamsPassThroughAndClosingThePageFreesTheBackEndsSlot) {
  const std::string cookie = session();
  const std::string id = create_run(cookie);
  ASSERT_FALSE(id.empty());
  const std::string target = "/api/runs/" + id + "/events";
  const HeaderList headers = {{"Cookie", cookie}};

  // The back end allows eight streams per run. Two rounds of eight through the
  // relay only fit when each closed page also closed its upstream stream.
  for (int round = 0; round < 2; ++round) {
    // Lives for one round: destroying the clients at its end is what closes the eight pages, so
    // the second round can open its own only once those slots are free again.
    std::vector<std::unique_ptr<SseClient>> streams;
    // A closed page takes a moment to reach the back end, so a 429 is retried every 100 ms for up
    // to 15 seconds. Any other refusal ends the test at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (streams.size() < 8 && std::chrono::steady_clock::now() < deadline) {
      auto stream = std::make_unique<SseClient>(web_->port(), target, headers);
      if (stream->status() == 200) {
        streams.push_back(std::move(stream));
      } else {
        ASSERT_EQ(stream->status(), 429) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_EQ(streams.size(), 8u) << "round " << round << ": slots were not freed";
    EXPECT_TRUE(streams.front()->head()->header("content-type").starts_with("text/event-stream"));
    // The first message sets the reconnect delay and the second is the run's first event. Reading
    // them in this order shows that the relay passes messages on while the stream is still open.
    const auto first = streams.front()->next(std::chrono::seconds(10));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->retry, "1000");
    const auto created = streams.front()->next(std::chrono::seconds(10));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->event, "run_created");
    // A ninth is refused by the back end while all eight are open.
    EXPECT_EQ(SseClient(web_->port(), target, headers).status(), 429);
  }
}

TEST_F(WebServerTest, PagePathsAndDeepLinksServeTheApplication) {
  // Without a build the server has no pages to serve, so the test is skipped and not failed.
  if (assets_dir().empty()) GTEST_SKIP() << "the web pages were not built";
  for (const char* path : {"/", "/runs", "/evaluations", "/settings/providers", "/settings/agents",
                           "/settings/appearance", "/settings/privacy", "/runs/abc", "/settings/providers/openai",
                           "/pair"}) {
    const HttpAnswer answer = call("GET", path, {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(answer.header("cache-control"), "no-cache") << path;
  }
  const HttpAnswer index = call("GET", "/index.html");
  std::smatch match;
  // The script's file name changes with each build, so it is taken from the index page. The raw
  // string needs its "re" delimiter because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  ASSERT_TRUE(std::regex_search(index.body, match, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) << index.body;
  const HttpAnswer script = call("GET", match[1].str(), {{"Accept-Encoding", "br"}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-encoding"), "br");
  EXPECT_EQ(script.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(call("GET", "/assets/missing-0000.js").status, 404);
}

// A paired session's Cookie header from a relay started beside `backend_port`.
std::string pair_with(const WebProcess& web) {
  // The tests below start their own servers without the fixture, so the origin is worked out from
  // the given server's port.
  const std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
  HttpConnection connection(web.port());
  const auto answer = connection.request(
      "POST", "/mobile-access/pair",
      {{"Origin", origin}, {"Referer", origin + "/pair"}, {"Content-Type", "application/json"}},
      json{{"token", DESKTOP}, {"device", "desktop"}}.dump());
  std::smatch match;
  const std::string cookie = answer ? answer->header("set-cookie") : std::string();
  // A missing answer has become an empty cookie by now, so both failures end here as an empty
  // result, which callers have to check.
  if (!std::regex_search(cookie, match, std::regex("veltrin_session=([0-9a-f]{64})"))) return {};
  return "veltrin_session=" + match[1].str();
}

HeaderList relay_env(const std::string& pool_idle_ms) {
  HeaderList env = {{"VELTRIN_INTERNAL_API_TOKEN", INTERNAL},
                    {"VELTRIN_DESKTOP_TOKEN", DESKTOP},
                    {"VELTRIN_WEB_BUILD_ID", BUILD_ID},
                    {"VELTRIN_WEB_ASSETS", assets_dir()}};
  // An empty argument leaves the variable unset, so the relay keeps its own default limit.
  if (!pool_idle_ms.empty()) env.emplace_back("VELTRIN_RELAY_POOL_IDLE_MS", pool_idle_ms);
  return env;
}

// The back end closes a keep-alive connection after its idle timeout (made
// short here), so after every quiet spell the relay's pooled connections are
// gone. Bursts of reads and writes after such spells are all answered by the
// back end, whether the pool outlives the timeout (closed connections are
// found and passed over) or lets its connections go first.
TEST(WebRelayIdleTest, RequestsAfterIdleSpellsLongerThanTheBackEndsTimeoutAreAnswered) {
  const auto dir = fresh_temp_dir("web-idle");
  BackendProcess backend(dir, {{"VELTRIN_INTERNAL_API_TOKEN", INTERNAL}, {"VELTRIN_HTTP_IDLE_TIMEOUT_MS", "300"}});
  ASSERT_TRUE(backend.serving()) << backend.output();
  // With 150 ms the pool gives its connections up before the back end's 300 ms timeout; with the
  // default it still holds them when the back end closes.
  for (const std::string pool_idle : {"", "150"}) {
    SCOPED_TRACE("relay pool idle limit: " + (pool_idle.empty() ? std::string("default") : pool_idle + " ms"));
    WebProcess web(backend.port(), relay_env(pool_idle));
    ASSERT_TRUE(web.serving()) << web.output();
    const std::string cookie = pair_with(web);
    ASSERT_FALSE(cookie.empty());
    const std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
    constexpr int ROUNDS = 4;
    // Six clients at once make the relay use several back-end connections, so more than one can
    // have gone stale by the next round.
    constexpr int AT_ONCE = 6;
    for (int round = 0; round < ROUNDS; ++round) {
      // Sized before the threads start, and each thread writes its own element, so no lock is
      // needed; the values are read after the joins.
      std::vector<int> statuses(AT_ONCE, 0);
      std::vector<std::thread> clients;
      for (int i = 0; i < AT_ONCE; ++i) {
        clients.emplace_back([&, i] {
          HttpConnection connection(web.port());
          // Odd numbers write and even ones read, which makes three of each per burst. Writes
          // matter here because the relay does not simply send them again when a connection fails.
          const bool write = i % 2 == 1;
          const auto answer =
              write ? connection.request("POST", "/api/readiness",
                                         {{"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/json"}},
                                         R"({"question":"我们应该自建还是外包？","high_risk":false})")
                    : connection.request("GET", "/api/runs?limit=1", {{"Cookie", cookie}});
          // -1 marks a request that got no answer at all, to tell it from an error status.
          statuses[i] = answer ? answer->status : -1;
        });
      }
      for (std::thread& client : clients) client.join();
      for (int i = 0; i < AT_ONCE; ++i) EXPECT_EQ(statuses[i], 200) << "round " << round << " request " << i;
      // Well past the back end's idle timeout, so that even on a busy
      // machine its closing is over before the next burst.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
  }
  std::filesystem::remove_all(dir);
}

// A stand-in back end that answers the first request on each connection and
// then reads the next one and closes without answering it: what a back end
// that closes an idle connection at the moment a request arrives looks like.
class ClosingBackEnd {
 public:
  ClosingBackEnd() {
    // The address below keeps port zero, so the system assigns one at bind and getsockname reads
    // it back.
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known, because the thread uses
    // the listener straight away.
    accepter_ = std::thread([this] { accept_all(); });
  }
  ~ClosingBackEnd() {
    // The order matters: the flag and the shutdown end the blocked accept, and the accepting
    // thread is joined before the connection threads because it is the one that adds to their
    // list. Those threads finish once their peer closes or has sent its second request.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (std::thread& t : connections_) t.join();
  }
  int port() const { return port_; }
  // The request lines received, in order ("POST /api/x").
  std::vector<std::string> received() {
    // Connection threads add to the list under the same lock, so the caller gets a copy and not a
    // reference.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void accept_all() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The descriptor is captured by value, since the loop moves on to the next one; serve()
      // closes it.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // One request's head and body; false when the peer went away first.
  bool read_request(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
      // The buffer belongs to the caller and lasts over both calls, so bytes of the next request
      // that came with this one are kept. It is searched before receiving, because a whole request
      // may already be there.
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Stays zero when there is no Content-Length, so a GET is complete at its blank line.
        std::size_t body = 0;
        std::smatch match;
        const std::string head = buffer.substr(0, end);
        if (std::regex_search(head, match, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) body = std::stoul(match[1]);
        // The 4 is the blank line's "\r\n\r\n". A POST with the body "{}" has length 2, so it is
        // complete once the buffer holds end + 6 bytes.
        if (buffer.size() >= end + 4 + body) {
          {
            std::lock_guard lock(mutex_);
            // Cuts the request line before the version: "GET /api/first HTTP/1.1" is stored as
            // "GET /api/first". Recording waits for the full body, so an entry means that the
            // whole request arrived.
            received_.push_back(head.substr(0, head.find(" HTTP/")));
          }
          buffer.erase(0, end + 4 + body);
          return true;
        }
      }
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void serve(int fd) {
    std::string buffer;
    if (read_request(fd, buffer)) {
      // The length of 2 matches "{}" exactly, and keep-alive invites the relay to pool the
      // connection, which is what lets the second request arrive on it.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Reads and records the second request, then falls through to the close without a reply.
      read_request(fd, buffer);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread accepter_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// On a pooled connection that the back end closes without answering, a
// write request is not sent a second time (it may have had its effect):
// the page hears 502. A read is asked again on a fresh connection.
TEST(WebRelayIdleTest, AWriteThatMayHaveArrivedIsNeverSentTwice) {
  ClosingBackEnd backend;
  // Declared after the back end and so destroyed first: its connections close, which lets the back
  // end's threads end and be joined.
  WebProcess web(backend.port(), relay_env(""));
  ASSERT_TRUE(web.serving()) << web.output();
  const std::string cookie = pair_with(web);
  ASSERT_FALSE(cookie.empty());
  const std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
  // Opens a new client connection for each call, so any reuse seen here is between the relay and
  // the back end.
  const auto relayed = [&](const std::string& method, const std::string& target) {
    HttpConnection connection(web.port());
    HeaderList headers = {{"Cookie", cookie}, {"Origin", origin}};
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    const auto answer = connection.request(method, target, headers, method == "POST" ? "{}" : "");
    return answer ? answer->status : -1;
  };

  EXPECT_EQ(relayed("GET", "/api/first"), 200);        // opens a connection, which is pooled
  EXPECT_EQ(relayed("POST", "/api/runs"), 502);        // sent on it; closed unanswered
  EXPECT_EQ(relayed("GET", "/api/second"), 200);       // a fresh connection, pooled
  EXPECT_EQ(relayed("GET", "/api/third"), 200);        // closed unanswered, asked again on a fresh one
  // The first connection took "first" and the POST, the second took "second" and "third", and a
  // third one answered the repeated "third". The POST is listed once although the page got a 502,
  // and the read twice although the page saw a single 200.
  EXPECT_EQ(backend.received(), (std::vector<std::string>{"GET /api/first", "POST /api/runs", "GET /api/second",
                                                          "GET /api/third", "GET /api/third"}));
}

}  // namespace
