/*
 * Runs the backend executable and follows runs through their life over HTTP and server-sent
 * events: creation, discussion, waiting for final input, cancelling, resuming and deletion. The
 * fixture starts a process on a fresh data directory, and its helpers create a run, poll its
 * status or collect its events up to a given type. Expected counts rest on the four seats of the
 * default discussion, which produce eleven events and four model calls when nothing interrupts
 * them. Several tests open connections or streams directly, because they check headers, chunk
 * borders or connection reuse that the helpers hide.
 */
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-runs-token-0123456789abcdefghijklmnopqrstuvwxyz";
// The listing test searches for 团队 from this text, so the question must keep that word.
const std::string QUESTION = R"({"question":"我们团队应该如何安排下季度的工作重点？"})";

// Takes the list by value, so the token can be appended without touching the caller's headers.
// Code that opens a connection or stream directly has to pass its headers through here as well.
std::vector<std::pair<std::string, std::string>> auth(std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("X-Veltrin-Internal-Token", TOKEN);
  return extra;
}

class RunsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fresh_temp_dir("runs");
    start_backend();
  }
  // Releases the backend before removing the directory its files are in.
  void TearDown() override {
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }
  // A test can pass the port of an earlier process to come back at the same address. Otherwise the
  // port is read from backend_->port() after the start.
  void start_backend(int port = 0) {
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}}, port);
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }

  // Opens a new connection for each request, so these calls do not test keep-alive. Content-Type
  // is added only when there is a body.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpConnection connection(backend_->port());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto answer = connection.request(method, target, auth(headers), body);
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    // A missing answer has already been recorded as a failure; the default value lets the caller
    // carry on without reading an empty optional.
    return answer.value_or(HttpAnswer{});
  }

  std::string create_run(const std::string& body = QUESTION) {
    const HttpAnswer answer = call("POST", "/api/runs", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body)["id"];
  }

  // Polls until the status matches exactly. A status that passes between two polls 50 ms apart can
  // be missed, so this suits states that last.
  json wait_for_status(const std::string& run_id, const std::string& status,
                       std::chrono::seconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = json::parse(call("GET", "/api/runs/" + run_id).body);
      if (run["status"] == status) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run " << run_id << " stayed " << run["status"] << ", wanted " << status;
    return run;
  }

  // Collects events up to and including the first one of until_type, or until the stream yields
  // nothing more. In that second case the list is shorter than expected, so callers check its size
  // or last entry.
  std::vector<SseEvent> follow(const std::string& run_id, const std::string& until_type,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& query = {}) {
    SseClient stream(backend_->port(), "/api/runs/" + run_id + "/events" + query, auth(headers));
    EXPECT_EQ(stream.status(), 200);
    std::vector<SseEvent> events;
    while (auto event = stream.next()) {
      // Pings depend on timing and the retry item carries no event, so both are left out to keep
      // counts exact.
      if (event->event == "ping" || !event->retry.empty()) continue;
      events.push_back(*event);
      if (event->event == until_type) break;
    }
    return events;
  }

  static std::vector<std::string> types(const std::vector<SseEvent>& events) {
    std::vector<std::string> out;
    for (const SseEvent& event : events) out.push_back(event.event);
    return out;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace

TEST_F(RunsHttpTest, DefaultMockRunStreamsFromCreationToWaiting) {
  const std::string run_id = create_run();
  SseClient stream(backend_->port(), "/api/runs/" + run_id + "/events", auth());
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.head()->header("cache-control"), "no-cache, no-store");
  EXPECT_EQ(stream.head()->header("x-accel-buffering"), "no");
  EXPECT_EQ(stream.head()->header("connection"), "keep-alive");
  // Compares only the start of the value, so a charset parameter after the media type is allowed.
  EXPECT_EQ(stream.head()->header("content-type").rfind("text/event-stream", 0), 0u);
  // The reconnection delay comes as an item of its own before any event, so it is taken off before
  // the loop.
  const auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->retry, "1000");
  std::vector<SseEvent> events;
  // Starting at 0 also means that the first id must be at least 1. Ids have to rise, but the check
  // allows gaps.
  long long last = 0;
  while (auto event = stream.next()) {
    if (event->event == "ping") continue;
    EXPECT_GT(std::stoll(event->id), last);
    last = std::stoll(event->id);
    const json data = json::parse(event->data);
    // Type and sequence are sent twice, in the event fields and inside the JSON data, and the two
    // must agree.
    EXPECT_EQ(data["type"], event->event);
    EXPECT_EQ(data["sequence"], last);
    events.push_back(*event);
    if (event->event == "awaiting_final_input") break;
  }
  // Eleven events: two at the beginning, a started and completed pair for each of four seats, and
  // one for the wait.
  EXPECT_EQ(types(events), (std::vector<std::string>{"run_created", "question_analyzed", "agent_turn_started",
                                                     "agent_turn_completed", "agent_turn_started",
                                                     "agent_turn_completed", "agent_turn_started",
                                                     "agent_turn_completed", "agent_turn_started",
                                                     "agent_turn_completed", "awaiting_final_input"}));
  const json run = json::parse(call("GET", "/api/runs/" + run_id).body);
  EXPECT_EQ(run["status"], "awaiting_final_input");
  EXPECT_EQ(run["discussion_turns"].size(), 4u);
}

TEST_F(RunsHttpTest, ReconnectGetsExactlyTheMissedEvents) {
  const std::string run_id = create_run();
  const auto all = follow(run_id, "awaiting_final_input");
  ASSERT_EQ(all.size(), 11u);
  // all[4] is the fifth event, so 11 - 5 = 6 remain and the first of them is all[5].
  const auto rest = follow(run_id, "awaiting_final_input", {{"Last-Event-ID", all[4].id}});
  ASSERT_EQ(rest.size(), 6u);
  EXPECT_EQ(rest.front().id, all[5].id);
  // The query parameter works like the header: after the ninth event, all[8], two are left.
  const auto by_query = follow(run_id, "awaiting_final_input", {}, "?last_event_id=" + all[8].id);
  EXPECT_EQ(by_query.size(), 2u);

  // Text that is not a number is refused with an ordinary 400 answer before any stream begins.
  SseClient bad(backend_->port(), "/api/runs/" + run_id + "/events", auth({{"Last-Event-ID", "abc"}}));
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(json::parse(bad.head()->body)["detail"], "Last-Event-ID 必须是非负整数");
  // A negative number is accepted and the replay starts at the beginning. follow() stops at
  // run_created, the first event, so exactly one is returned.
  const auto negative = follow(run_id, "run_created", {{"Last-Event-ID", "-5"}});
  EXPECT_EQ(negative.size(), 1u);
}

TEST_F(RunsHttpTest, NinthStreamIsRefusedUntilOneCloses) {
  const std::string run_id = create_run();
  std::vector<std::unique_ptr<SseClient>> streams;
  // The open streams are kept in the vector, because each has to stay connected to count towards
  // the limit of eight.
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<SseClient>(backend_->port(), "/api/runs/" + run_id + "/events", auth()));
    ASSERT_EQ(streams.back()->status(), 200);
  }
  SseClient ninth(backend_->port(), "/api/runs/" + run_id + "/events", auth());
  EXPECT_EQ(ninth.status(), 429);
  EXPECT_EQ(json::parse(ninth.head()->body)["error"]["code"], "RATE_LIMITED");
  streams.pop_back();  // the client goes away without waiting for an event
  bool accepted = false;
  // The server may notice the closed connection a little later, so the test tries up to 40 times,
  // 25 ms apart, which is about one second of waiting.
  for (int attempt = 0; attempt < 40 && !accepted; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Declared inside the loop, so a refused attempt is dropped before the next one is made.
    SseClient again(backend_->port(), "/api/runs/" + run_id + "/events", auth());
    accepted = again.status() == 200;
  }
  EXPECT_TRUE(accepted);
}

TEST_F(RunsHttpTest, IdempotentCreateActsOnce) {
  const auto key = std::vector<std::pair<std::string, std::string>>{{"Idempotency-Key", "create-key-0001"}};
  const HttpAnswer first = call("POST", "/api/runs", QUESTION, key);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("idempotency-replayed"), "false");
  // The same key with the same body returns the run created before and marks the answer as
  // replayed.
  const HttpAnswer again = call("POST", "/api/runs", QUESTION, key);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("idempotency-replayed"), "true");
  EXPECT_EQ(json::parse(again.body)["id"], json::parse(first.body)["id"]);
  // The same key with a different body is a conflict, not a replay, and must not create a second
  // run.
  const HttpAnswer other = call("POST", "/api/runs", R"({"question":"另一个不同的问题是什么？"})", key);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(json::parse(other.body)["error"]["code"], "IDEMPOTENCY_KEY_REUSED");
  const HttpAnswer bad = call("POST", "/api/runs", QUESTION, {{"Idempotency-Key", "short"}});
  EXPECT_EQ(bad.status, 400);
  // Four create requests were sent, but one run exists: the replay, the conflict and the refused
  // key added none.
  EXPECT_EQ(json::parse(call("GET", "/api/runs").body)["total"], 1);
}

TEST_F(RunsHttpTest, InterjectWhileASeatSpeaksThenCancel) {
  const std::string run_id = create_run();
  wait_for_status(run_id, "running");
  // The spaces around the message are trimmed, and the target agent becomes a prefix of the stored
  // turn, as the expected content below shows.
  const HttpAnswer interjected = call("POST", "/api/runs/" + run_id + "/interject",
                                      R"({"action":"question","message":" 成本呢？ ","target_agent":"challenger"})");
  ASSERT_EQ(interjected.status, 200) << interjected.body;
  bool found = false;
  // Kept in a variable so that the loop does not refer into a temporary that is already destroyed.
  const json interjected_run = json::parse(interjected.body);
  for (const json& turn : interjected_run["discussion_turns"]) {
    if (turn["speaker_type"] == "user") {
      EXPECT_EQ(turn["content"], "问诘问：成本呢？");
      EXPECT_EQ(turn["role_label"], "参与者");
      found = true;
    }
  }
  EXPECT_TRUE(found);

  const HttpAnswer cancelled = call("POST", "/api/runs/" + run_id + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["status"], "cancelled");
  EXPECT_EQ(json::parse(cancelled.body)["error"], "任务已取消");
  // The run is over by now, so this reads stored events from the beginning. That is why the
  // earlier interjection can be counted too.
  const auto events = follow(run_id, "run_cancelled");
  EXPECT_EQ(events.back().event, "run_cancelled");
  const auto all_types = types(events);
  EXPECT_EQ(std::count(all_types.begin(), all_types.end(), "user_interjected"), 1);
}

TEST_F(RunsHttpTest, ResumeAfterTheCallBudgetStopped) {
  const std::string run_id =
      create_run(R"({"question":"我们团队应该如何安排下季度的工作重点？","limits":{"max_model_calls":2}})");
  // With a budget of two calls, two of the four seats can speak before the run stops.
  json run = wait_for_status(run_id, "stopped");
  EXPECT_EQ(run["limit_reason"], "max_model_calls");
  EXPECT_EQ(run["usage"]["model_calls"], 2);

  // The new limit must be above the calls already used: 2 is not greater than 2, so the request is
  // refused and the run stays stopped.
  const HttpAnswer too_low =
      call("POST", "/api/runs/" + run_id + "/resume", R"({"max_model_calls":2,"max_tokens":40000})");
  EXPECT_EQ(too_low.status, 409);
  EXPECT_EQ(json::parse(too_low.body)["detail"], "新的模型调用上限必须高于当前调用次数（2）。");
  const HttpAnswer resumed =
      call("POST", "/api/runs/" + run_id + "/resume", R"({"max_model_calls":8,"max_tokens":40000})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  run = wait_for_status(run_id, "awaiting_final_input");
  // Two calls before the stop and two for the remaining seats make four, so finished seats were
  // not called again.
  EXPECT_EQ(run["usage"]["model_calls"], 4);
  EXPECT_EQ(run["discussion_turns"].size(), 4u);
}

TEST_F(RunsHttpTest, ListReadAndDelete) {
  const std::string run_id = create_run();
  wait_for_status(run_id, "awaiting_final_input");
  // The q value is 团队 in percent-encoded UTF-8, which occurs in the default question.
  const json page = json::parse(call("GET", "/api/runs?summary=true&limit=5&q=%E5%9B%A2%E9%98%9F").body);
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["limit"], 5);
  EXPECT_EQ(page["items"][0]["has_final_decision"], false);
  // A summary leaves out the turns and carries flags such as has_final_decision instead.
  EXPECT_FALSE(page["items"][0].contains("discussion_turns"));
  // The values 0 and 201 fall outside the accepted range, and both are refused rather than
  // adjusted.
  EXPECT_EQ(call("GET", "/api/runs?limit=0").status, 422);
  EXPECT_EQ(call("GET", "/api/runs?limit=201").status, 422);
  EXPECT_EQ(call("GET", "/api/runs?status=nope").status, 422);
  {
    // A repeated page is sent again from the listing cache, byte for byte,
    // and the connection carries on with the next request.
    HttpConnection connection(backend_->port());
    // Three requests share this connection. If the repeated page were framed wrongly, the health
    // answer after it could not be read properly.
    const auto first = connection.request("GET", "/api/runs?limit=5", auth({}));
    const auto again = connection.request("GET", "/api/runs?limit=5", auth({}));
    const auto health = connection.request("GET", "/api/health", auth({}));
    ASSERT_TRUE(first && again && health);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(json::parse(first->body)["items"][0]["id"], run_id);
    EXPECT_EQ(health->status, 200);
  }

  EXPECT_EQ(call("DELETE", "/api/runs/" + run_id).body, R"({"deleted":true})");
  EXPECT_EQ(json::parse(call("GET", "/api/runs?limit=5").body)["total"], 0);
  const HttpAnswer missing = call("GET", "/api/runs/" + run_id);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["detail"], "运行记录不存在");
  // A second delete reports 404, so deletion tells a run it removed apart from one that was not
  // there.
  EXPECT_EQ(call("DELETE", "/api/runs/" + run_id).status, 404);
  EXPECT_EQ(call("POST", "/api/runs/" + run_id + "/cancel").status, 404);
}

TEST_F(RunsHttpTest, CreateRefusesWhatItMustNotRun) {
  // One refused request: what is sent, and the status and error code that must come back.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  };
  // The cases need their exact inputs. The question "ab" fails validation while "abc" gets past it
  // to the later checks, and the second case names an actor so that it passes the 401 of the first
  // and reaches the summary rule.
  const std::vector<Case> cases = {
      {R"({"question":"abc","high_risk":true})", {}, 401, "HIGH_RISK_ACTOR_REQUIRED"},
      {R"({"question":"abc","high_risk":true,"auto_summarize":true})", {{"X-Veltrin-Actor", "me"}}, 400,
       "HIGH_RISK_AUTO_SUMMARY_FORBIDDEN"},
      {R"({"question":"abc","project_id":"p1"})", {}, 410, "FEATURE_RETIRED"},
      {R"({"question":"abc","provider_id":"nowhere"})", {}, 404, "RESOURCE_NOT_FOUND"},
      {R"({"question":"我最近胸痛，需要停用降压药吗？"})", {}, 409, "HIGH_RISK_CONTROL_REQUIRED"},
      {R"({"question":"ab"})", {}, 422, "VALIDATION_ERROR"},
      {R"({"question":"abc","limits":{"max_tokens":5}})", {}, 422, "VALIDATION_ERROR"},
  };
  // The body is printed on failure, because it is what tells the cases apart.
  for (const Case& c : cases) {
    const HttpAnswer answer = call("POST", "/api/runs", c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    EXPECT_EQ(json::parse(answer.body)["error"]["code"], c.code) << c.body;
  }
}

TEST_F(RunsHttpTest, TerminatedRunResumesAfterRestartWithoutRepeatingSeats) {
  const std::string run_id = create_run();
  SseClient stream(backend_->port(), "/api/runs/" + run_id + "/events", auth());
  // Leaves the loop after the first completed turn, so that the stop falls in the middle of the
  // discussion with three seats to go.
  while (auto event = stream.next()) {
    if (event->event == "agent_turn_completed") break;  // the first seat has spoken
  }
  // Read before the stop, because start_backend() replaces the process object that knows it.
  const int port = backend_->port();
  EXPECT_EQ(backend_->terminate(), 0) << backend_->output();
  json stored;
  {
    // Read the interrupted state straight after the stop, on a fresh start.
    start_backend(port);
    // No resume request is sent: the restarted backend has to pick up the interrupted run by
    // itself.
    stored = wait_for_status(run_id, "awaiting_final_input");
  }
  ASSERT_EQ(stored["discussion_turns"].size(), 4u);
  std::vector<std::string> speakers;
  for (const json& turn : stored["discussion_turns"]) speakers.push_back(turn["speaker_id"]);
  EXPECT_EQ(speakers, (std::vector<std::string>{"analyst", "challenger", "builder", "observer"}));
  // The call in flight at the stop counts as started; finished seats are not called again.
  EXPECT_GE(stored["usage"]["model_calls"].get<int>(), 4);
  // The upper limit is four seats plus the one call that the stop may have cut off and that is
  // made again.
  EXPECT_LE(stored["usage"]["model_calls"].get<int>(), 5);
}

// Events already stored leave together, yet the body keeps its framing: the
// reconnection delay first, then exactly one event per chunk.
TEST_F(RunsHttpTest, StreamSendsOneEventPerChunkAfterTheDelay) {
  const std::string run_id = create_run();
  // Waiting first means that the events are already stored when the stream opens, which is when
  // they could run together in one chunk.
  wait_for_status(run_id, "awaiting_final_input");
  HttpConnection connection(backend_->port());
  // The request is written by hand and read chunk by chunk, because an SSE client would hide where
  // one chunk ends.
  connection.send_raw("GET /api/runs/" + run_id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Veltrin-Internal-Token: " +
                      TOKEN + "\r\n\r\n");
  const auto head = connection.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  EXPECT_EQ(connection.read_chunk(std::chrono::seconds(5)), std::optional<std::string>("retry: 1000\n\n"));
  std::vector<std::string> types;
  long long last = 0;
  // Eleven is the number of events in an undisturbed default run, the last being the wait for
  // final input.
  for (int i = 0; i < 11; ++i) {
    const auto chunk = connection.read_chunk(std::chrono::seconds(5));
    ASSERT_TRUE(chunk) << "event " << i;
    // A blank line ends an event. Its first occurrence must be the last two bytes, so the chunk
    // holds one complete event and nothing more.
    ASSERT_EQ(chunk->find("\n\n"), chunk->size() - 2) << *chunk;
    ASSERT_EQ(chunk->rfind("id: ", 0), 0u) << *chunk;
    // The text after "id: " begins at offset 4, and stoll() stops at the line break that follows
    // the digits.
    const long long id = std::stoll(chunk->substr(4));
    EXPECT_GT(id, last);
    last = id;
    // The 8 is the length of the marker, its line break included, so event_at points at the first
    // letter of the type.
    const std::size_t event_at = chunk->find("\nevent: ") + 8;
    const std::string type = chunk->substr(event_at, chunk->find('\n', event_at) - event_at);
    // The marker is 7 characters long. The two line breaks left at the end are whitespace to the
    // JSON parser.
    const json data = json::parse(chunk->substr(chunk->find("\ndata: ") + 7));
    EXPECT_EQ(data["type"], type);
    EXPECT_EQ(data["sequence"], id);
    types.push_back(type);
  }
  EXPECT_EQ(types.front(), "run_created");
  EXPECT_EQ(types.back(), "awaiting_final_input");
}
