// Run control against the real executable: overlapping control requests,
// damaged stored runs, Unicode input and stopping the service.

#include "support/api_request.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

// Shared by both sides: start_backend() hands it to the process as VELTRIN_INTERNAL_API_TOKEN, and
// requests carry it in the X-Veltrin-Internal-Token header.
const std::string TOKEN = "e2e-control-token-0123456789abcdefghijklmnopqrstuvwxyz";
// Other code depends on this text. The listing test finds the run by searching for 团队, and
// half_sent_create() cuts the body after 12 bytes, which is exactly the part {"question": with its
// colon.
const std::string QUESTION = R"({"question":"我们团队应该如何安排下季度的工作重点？"})";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives each test a real backend process on a fresh data directory. Tests talk to it over HTTP,
// and can stop it, change its database directly and start it again on the same directory, because
// data_dir_ outlives any one process.
class RunControlHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fresh_temp_dir("control");
    start_backend();
  }
  // The process object goes first, because the backend works on files in the directory that is
  // removed next.
  void TearDown() override {
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }
  // Reuses data_dir_, so a later call opens the database the previous process left. The new
  // BackendProcess is constructed before the old object is released, so a test that calls this
  // again must have stopped the old process first.
  void start_backend() {
    backend_ = std::make_unique<BackendProcess>(data_dir_, Headers{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}});
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  // Exit code 0 is part of the check: a stop that ends in any other way fails the test and prints
  // the backend's output.
  void restart_backend() {
    EXPECT_EQ(backend_->terminate(), 0) << backend_->output();
    start_backend();
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  Headers headers = {}) {
    return api_request(backend_->port(), TOKEN, method, target, body, std::move(headers));
  }

  std::string create_run(const std::string& body = QUESTION) {
    const HttpAnswer answer = call("POST", "/api/runs", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body)["id"];
  }

  json read_run(const std::string& run_id) { return json::parse(call("GET", "/api/runs/" + run_id).body); }

  // Polls the run until the predicate accepts it. On timeout it records a failure and returns the
  // last state read, so the caller's later checks still run, but on a run that is not ready.
  json wait_until(const std::string& run_id, const std::function<bool(const json&)>& ready,
                  std::chrono::seconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    json run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = read_run(run_id);
      if (ready(run)) return run;
      // The pause is short because some awaited states pass quickly, such as a seat speaking in
      // the middle of a discussion.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ASSERT macros need a function returning void, so a non-fatal failure is recorded here and
    // the last state is returned.
    ADD_FAILURE() << "run " << run_id << " never got there: " << run.dump();
    return run;
  }

  // Capturing status by reference is fine here, since wait_until() is done with the predicate
  // before this function returns.
  json wait_for_status(const std::string& run_id, const std::string& status) {
    return wait_until(run_id, [&](const json& run) { return run["status"] == status; });
  }

  // Sends the requests at the same moment, each on its own connection, and
  // answers them in the order given.
  std::vector<HttpAnswer> at_once(const std::vector<std::pair<std::string, std::string>>& requests,
                                  const std::vector<Headers>& headers) {
    // headers must have at least as many entries as requests, because entry i is read for request
    // i; a request without extra headers needs an empty entry.
    std::vector<std::future<HttpAnswer>> answers;
    std::promise<void> go;
    // A shared future lets a single promise release all the waiting threads.
    std::shared_future<void> ready = go.get_future().share();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        // The connection object is built before the wait, so that setting it up does not spread
        // the requests apart in time.
        HttpConnection connection(backend_->port());
        Headers h = headers[i];
        // These requests bypass call(), so the token has to be added by hand.
        h.emplace_back("X-Veltrin-Internal-Token", TOKEN);
        ready.wait();
        // A request that got no answer yields a default HttpAnswer, so the test fails on its own
        // checks instead of reading an empty optional.
        return connection.request(requests[i].first, requests[i].second, h).value_or(HttpAnswer{});
      }));
    }
    // A thread that reaches its wait after this point passes straight through, so no request can
    // be left hanging.
    go.set_value();
    std::vector<HttpAnswer> out;
    for (auto& answer : answers) out.push_back(answer.get());
    return out;
  }

  // Writes a run row straight into the database file, as a damaged or
  // foreign write would leave it.
  void write_raw_run(const std::string& id, const std::string& payload) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir_ / "veltrin.sqlite3").c_str(), &db), SQLITE_OK);
    // Waits up to five seconds for a lock held by another connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO runs (id, payload, created_at) VALUES (?, ?, ?)", -1, &statement,
                                 nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the bound text, so the binding does not depend on how
    // long the strings live.
    sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    // This creation time is meant to lie after those of runs the backend creates, so that the row
    // counts as the newest.
    sqlite3_bind_text(statement, 3, "2030-01-01T00:00:00+00:00", -1, SQLITE_TRANSIENT);
    // An INSERT returns no rows, so SQLITE_DONE is the result that shows it was carried out.
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace

TEST_F(RunControlHttpTest, ADamagedRunNeitherStopsTheServiceNorHidesOtherRuns) {
  const std::string good = create_run();
  wait_for_status(good, "awaiting_final_input");
  // The backend is stopped before the rows are written, so that the next start finds them already
  // in place during recovery.
  backend_->terminate();
  // A run the recovery at start-up meets first (newest, "running"), and one
  // that is not JSON at all.
  write_raw_run("damaged", R"({"id":"damaged","status":"running","question":123})");
  write_raw_run("garbled", "{{{");
  start_backend();
  EXPECT_NE(backend_->output().find("damaged"), std::string::npos) << "one log line names the damaged run";

  const json page = json::parse(call("GET", "/api/runs?summary=true").body);
  // Three rows are stored, but the listing shows one. The check is fatal because the next line
  // indexes the first item.
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["id"], good);

  // The row exists but cannot be used, so reading it and opening its event stream both answer 409,
  // not the 404 of an unknown run.
  for (const std::string& target : {std::string("/api/runs/damaged"), std::string("/api/runs/damaged/events")}) {
    const HttpAnswer read = call("GET", target);
    EXPECT_EQ(read.status, 409) << target << " " << read.body;
    const json body = json::parse(read.body);
    EXPECT_EQ(body["error"]["code"], "STATE_CONFLICT");
    EXPECT_NE(body["detail"].get<std::string>().find("运行记录 damaged"), std::string::npos) << body.dump();
  }
  EXPECT_EQ(call("POST", "/api/runs/damaged/cancel").status, 409);

  // Deleting must work even where the payload cannot be read, otherwise such rows could not be
  // removed through the API.
  EXPECT_EQ(call("DELETE", "/api/runs/damaged").body, R"({"deleted":true})");
  EXPECT_EQ(call("DELETE", "/api/runs/garbled").body, R"({"deleted":true})");
  EXPECT_EQ(call("GET", "/api/runs/damaged").status, 404);
  EXPECT_EQ(json::parse(call("GET", "/api/runs").body)["total"], 1);
}

namespace {

// True while a model call has been counted and the discussion has not reached the last of its four
// seats. Tests wait for this before sending overlapping requests, so that these hit a run with
// work still ahead of it.
bool seat_speaking(const json& run) {
  return run["status"] == "running" && run["usage"]["model_calls"].get<int>() >= 1 &&
         run["current_speaker_index"].get<int>() < 3;
}

// Keeps the order of the turns and any repeats, so a seat that spoke twice shows up in a
// comparison.
std::vector<std::string> speakers(const json& run) {
  std::vector<std::string> out;
  for (const json& turn : run["discussion_turns"]) out.push_back(turn["speaker_id"]);
  return out;
}

Headers keyed(const std::string& key) { return Headers{{"Idempotency-Key", key}}; }

}  // namespace

TEST_F(RunControlHttpTest, TwoRetriesWithDifferentKeysLetEachSeatSpeakOnce) {
  const std::string run_id = create_run();
  wait_until(run_id, seat_speaking);
  // The keys differ, so the second request cannot be answered as a replay of the first: both
  // retries really act on the run.
  const auto answers = at_once({{"POST", "/api/runs/" + run_id + "/retry-turn"},
                                {"POST", "/api/runs/" + run_id + "/retry-turn"}},
                               {keyed("retry-key-0001"), keyed("retry-key-0002")});
  for (const HttpAnswer& answer : answers) EXPECT_EQ(answer.status, 200) << answer.body;

  const json run = wait_for_status(run_id, "awaiting_final_input");
  EXPECT_EQ(speakers(run), (std::vector<std::string>{"analyst", "challenger", "builder", "observer"}));
  // Four seats, plus at most one interrupted call per retry.
  EXPECT_LE(run["usage"]["model_calls"].get<int>(), 6);
  // A second worker left over from the retries would need some time to show itself. The turns and
  // the call count are compared again after this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const json later = read_run(run_id);
  EXPECT_EQ(later["discussion_turns"].size(), 4u) << "no second pass speaks afterwards";
  EXPECT_EQ(later["usage"]["model_calls"], run["usage"]["model_calls"]);
}

TEST_F(RunControlHttpTest, ACancelArrivingWithARetryKeepsTheRunCancelled) {
  const std::string run_id = create_run();
  wait_until(run_id, seat_speaking);
  // Either request may be handled first. In both orders the retry is answered with 200 and the run
  // has to end up cancelled.
  const auto answers = at_once({{"POST", "/api/runs/" + run_id + "/retry-turn"},
                                {"POST", "/api/runs/" + run_id + "/cancel"}},
                               {keyed("retry-key-0003"), keyed("cancel-key-0001")});
  EXPECT_EQ(answers[0].status, 200) << answers[0].body;
  ASSERT_EQ(answers[1].status, 200) << answers[1].body;
  EXPECT_EQ(json::parse(answers[1].body)["status"], "cancelled");

  const json run = wait_for_status(run_id, "cancelled");
  // Gives a call that was under way, or a pass started by the retry, time to change the run if the
  // cancel had not held.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const json later = read_run(run_id);
  EXPECT_EQ(later["status"], "cancelled");
  EXPECT_EQ(later["usage"]["model_calls"], run["usage"]["model_calls"]) << "a cancelled run calls no model";
  EXPECT_EQ(later["discussion_turns"].size(), run["discussion_turns"].size());
}

TEST_F(RunControlHttpTest, ADeleteArrivingWithARetryStaysDeletedAlsoAfterARestart) {
  const std::string run_id = create_run();
  wait_until(run_id, seat_speaking);
  const auto answers = at_once({{"POST", "/api/runs/" + run_id + "/retry-turn"},
                                {"DELETE", "/api/runs/" + run_id}},
                               {keyed("retry-key-0004"), {}});
  // The retry gets 200 if it came before the delete and 404 if the run was already gone.
  EXPECT_TRUE(answers[0].status == 200 || answers[0].status == 404) << answers[0].body;
  EXPECT_EQ(answers[1].status, 200) << answers[1].body;

  // Leaves time for an interrupted worker to write the run back, which would undo the delete.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(call("GET", "/api/runs/" + run_id).status, 404);
  EXPECT_EQ(json::parse(call("GET", "/api/runs").body)["total"], 0);
  // The restart shows that the delete reached the database and that recovery does not bring the
  // run back.
  restart_backend();
  EXPECT_EQ(call("GET", "/api/runs/" + run_id).status, 404);
  EXPECT_EQ(json::parse(call("GET", "/api/runs").body)["total"], 0);
}

namespace {

// Encodes each byte, plain ASCII included. The unsigned type keeps the shift within 0 to 15 for
// bytes above 0x7F: the first byte of 团 is 0xE5, so 14 and 5 pick E and 5, and the whole character
// becomes %E5%9B%A2.
std::string percent_encoded(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
  }
  return out;
}

// Repeats a whole string, because the std::string fill constructor repeats a single char and 团
// takes three bytes.
std::string repeated(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

}  // namespace

TEST_F(RunControlHttpTest, ListingQueryCountsCharactersAndReportsEveryBadField) {
  const std::string run_id = create_run();
  // 1000 Chinese characters are 3000 bytes and still within the limit.
  const HttpAnswer long_search = call("GET", "/api/runs?q=" + percent_encoded(repeated("团", 1000)));
  // Status 200 with a total of 0 means that the long search was accepted and simply matched
  // nothing.
  ASSERT_EQ(long_search.status, 200) << long_search.body;
  EXPECT_EQ(json::parse(long_search.body)["total"], 0);
  EXPECT_EQ(call("GET", "/api/runs?q=" + percent_encoded(repeated("团", 1001))).status, 422);
  // Full-width spaces around a search are not part of it; only such spaces apply no filter.
  EXPECT_EQ(json::parse(call("GET", "/api/runs?q=" + percent_encoded("\u3000团队\u3000")).body)["total"], 1);
  EXPECT_EQ(json::parse(call("GET", "/api/runs?q=" + percent_encoded("\u3000\u3000")).body)["total"], 1);

  // The query names limit, status and offset in that order, while the message lists limit, offset,
  // status: the order of the message does not follow the request.
  const HttpAnswer bad = call("GET", "/api/runs?limit=0&status=bogus&offset=-1");
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(json::parse(bad.body)["detail"], "请求参数不完整或格式不正确。 请检查字段：limit, offset, status。");
  call("POST", "/api/runs/" + run_id + "/cancel");
}

TEST_F(RunControlHttpTest, InterjectionOfOnlyFullWidthSpacesIsIgnored) {
  const std::string run_id = create_run();
  wait_until(run_id, seat_speaking);
  const HttpAnswer blank = call("POST", "/api/runs/" + run_id + "/interject",
                                R"({"action":"interject","message":"\u3000\u3000\u3000"})");
  ASSERT_EQ(blank.status, 200) << blank.body;
  // The parsed answer needs a name: looping over a member of a temporary would leave the loop with
  // a dangling reference.
  const json unchanged = json::parse(blank.body);
  for (const json& turn : unchanged["discussion_turns"]) EXPECT_NE(turn["speaker_type"], "user");
  const HttpAnswer padded = call("POST", "/api/runs/" + run_id + "/interject",
                                 R"({"action":"interject","message":"\u3000预算减半\u3000"})");
  ASSERT_EQ(padded.status, 200) << padded.body;
  int user_turns = 0;
  const json added = json::parse(padded.body);
  for (const json& turn : added["discussion_turns"]) {
    if (turn["speaker_type"] != "user") continue;
    ++user_turns;
    EXPECT_EQ(turn["content"], "预算减半");
  }
  EXPECT_EQ(user_turns, 1);
  call("POST", "/api/runs/" + run_id + "/cancel");
}

TEST_F(RunControlHttpTest, AFinalizerWithAnotherRoleIsRefusedByResolution) {
  // One object serves as the template for all seats. push_back() stores a copy, so changing the
  // role later does not alter seats already added.
  json seat = {{"provider_id", "mock"}, {"model", "veltrin-mock"}};
  json config = {{"schema_version", 2}, {"seats", json::array()}};
  for (const char* role : {"analyst", "challenger", "builder", "observer"}) {
    seat["role"] = role;
    config["seats"].push_back(seat);
  }
  // The role observer was accepted for a seat above, so the only thing wrong with this
  // configuration is its use for the finalizer.
  seat["role"] = "observer";
  config["finalizer"] = seat;
  const json body = {{"question", "我们团队应该如何安排下季度的工作重点？"}, {"assignment_config", config}};
  const HttpAnswer refused = call("POST", "/api/runs", body.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["detail"], "总结席角色必须为 finalizer");
  // A refused request must not leave a run behind.
  EXPECT_EQ(json::parse(call("GET", "/api/runs").body)["total"], 0);
}

// --- stopping the service ------------------------------------------------------------

namespace {

// Running and not yet a zombie; does not reap the process.
bool still_running(int pid) {
  // The stat line has the form "pid (name) state ...". If the process is gone the file cannot be
  // opened, content stays empty and the function returns false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself contain parentheses, so the last one is searched for. The state letter
  // follows it after one space, hence the offset of 2.
  const auto close_paren = content.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < content.size() && content[close_paren + 2] != 'Z';
}

// A run request whose head is sent and whose body is only half there.
std::string half_sent_create(HttpConnection& connection, std::string& rest) {
  const std::string body = QUESTION;
  // Content-Length announces the full body although only part of it is sent, so the server has to
  // keep waiting on this connection until the caller sends rest.
  const std::string head = "POST /api/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "X-Veltrin-Internal-Token: " + TOKEN + "\r\nIdempotency-Key: stop-key-0001\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::size_t half = 12;
  connection.send_raw(head + body.substr(0, half));
  rest = body.substr(half);
  return body;
}

}  // namespace

TEST_F(RunControlHttpTest, StopAnswersRequestsInFlightAndEndsStreamsAtOnce) {
  const std::string run_id = create_run();
  wait_for_status(run_id, "awaiting_final_input");
  SseClient stream(backend_->port(), "/api/runs/" + run_id + "/events", Headers{{"X-Veltrin-Internal-Token", TOKEN}});
  ASSERT_EQ(stream.status(), 200);
  HttpConnection idle(backend_->port());
  // One completed request turns this into a kept-alive connection with nothing pending, which the
  // stop may close without waiting.
  ASSERT_EQ(idle.request("GET", "/api/health")->status, 200);
  HttpConnection slow(backend_->port());
  std::string rest;
  half_sent_create(slow, rest);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the head is read: the request is in flight

  const auto stop_sent = std::chrono::steady_clock::now();
  ::kill(backend_->pid(), SIGTERM);
  // The stream and the idle connection end at once.
  while (stream.next(std::chrono::seconds(2))) {
  }
  // The loop ends as soon as next() yields nothing, so it is checked separately that the stream
  // was really closed.
  EXPECT_TRUE(stream.ended());
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::seconds(1)));
  // One limit covers both closings, measured from the signal, while the half-sent request is still
  // open.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_sent, std::chrono::seconds(1));

  // The request in flight still gets its answer, and its action took effect.
  EXPECT_TRUE(still_running(backend_->pid()));
  slow.send_raw(rest);
  const auto answer = slow.read_answer(std::chrono::seconds(3));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
  const std::string created = json::parse(answer->body)["id"];
  EXPECT_EQ(backend_->wait_exit(std::chrono::seconds(5)), 0) << backend_->output();

  // Reading the run from a new process proves that it was stored before the old one exited.
  start_backend();
  EXPECT_EQ(call("GET", "/api/runs/" + created).status, 200);
}

TEST_F(RunControlHttpTest, ASecondStopSignalExitsAtOnce) {
  HttpConnection slow(backend_->port());
  std::string rest;
  half_sent_create(slow, rest);  // never completed: the first stop waits for it
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(backend_->pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(still_running(backend_->pid())) << "the first stop grants requests in flight some time";
  // The second signal is SIGINT after a SIGTERM: the two kinds count together as repeated stops.
  const auto second = std::chrono::steady_clock::now();
  ::kill(backend_->pid(), SIGINT);
  // The exit code is left open here, unlike the 0 expected after an orderly stop; what matters is
  // that the process ends promptly.
  EXPECT_NE(backend_->wait_exit(std::chrono::seconds(2)), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(800));
}
