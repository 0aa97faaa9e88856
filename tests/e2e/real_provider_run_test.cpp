/*
 * Runs whole discussions through a back end process whose provider is a fake OpenAI-compatible
 * service, and compares what the run records with what that service received. A provider is
 * written straight into the database between two starts of the back end: the first creates the
 * tables, the second serves with the profile in place. Each test then posts a run, polls it until
 * it reaches a settled state, and checks turns, provider attempts, usage and errors against the
 * peer's own count of requests. The peer's replies are set before the run starts, because the run
 * contacts it in the background.
 */
#include "support/backend_process.hpp"
#include "support/fake_openai_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

// Given to each back end through its environment and sent with each request, so both sides must
// use this one value.
const std::string TOKEN = "e2e-provider-token-0123456789abcdefghijklmnopqrstuvw";

// An empty body is sent without a Content-Type. When no answer comes, the failure is recorded and
// a default HttpAnswer is returned, so the caller's own status check decides whether to go on.
HttpAnswer call(int port, const std::string& method, const std::string& target, const std::string& body = {}) {
  HttpConnection connection(port);
  std::vector<std::pair<std::string, std::string>> headers{{"X-Veltrin-Internal-Token", TOKEN}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto answer = connection.request(method, target, headers, body);
  EXPECT_TRUE(answer.has_value()) << method << " " << target;
  return answer.value_or(HttpAnswer{});
}

// Saves a provider profile the way the back end keeps them, while it is stopped.
void seed_provider(const std::filesystem::path& data_dir, const json& profile) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(sqlite3_open((data_dir / "veltrin.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // The table must exist already, which is why the back end runs once before this. A profile with
  // the same id is replaced.
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO provider_profiles (id, payload) VALUES (?, ?)", -1,
                               &statement, nullptr),
            SQLITE_OK);
  const std::string id = profile["id"];
  const std::string payload = profile.dump();
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text; -1 lets it find the length from
  // the closing zero byte.
  sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
  // EXPECT and not ASSERT, so that the statement and the database are still released after a
  // failure. The statement goes first, since sqlite3_close refuses to close a database that has
  // unfinalized statements.
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// A back end on a fresh data directory whose provider "fakepeer" is `peer`;
// `changes` replaces fields of the saved profile.
std::unique_ptr<BackendProcess> backend_for(const FakeOpenAiPeer& peer, const std::filesystem::path& data_dir,
                                            const std::string& protocol_mode, const json& changes = json::object()) {
  const std::vector<std::pair<std::string, std::string>> env{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}};
  {
    // The block ends this process object's life before the database is written, so the seeding
    // does not compete with it for the file.
    BackendProcess first(data_dir, env);  // creates the database
    EXPECT_TRUE(first.serving()) << first.output();
  }
  json profile = {{"id", "fakepeer"},
                 {"display_name", "测试服务"},
                 {"provider_type", "openai_compatible"},
                 {"protocol_mode", protocol_mode},
                 {"base_url", peer.base_url()},
                 {"default_model", "fake-model"},
                 {"timeout_seconds", 10},
                 {"capabilities", {{"supports_responses", true}, {"supports_chat_completions", true}}}};
  // A change replaces a top-level field whole: passing "capabilities" would drop both flags set
  // above, not merge with them.
  for (const auto& [key, value] : changes.items()) profile[key] = value;
  seed_provider(data_dir, profile);
  // A second process on the same directory and environment, started after the profile was saved.
  auto backend = std::make_unique<BackendProcess>(data_dir, env);
  EXPECT_TRUE(backend->serving()) << backend->output();
  return backend;
}

TEST(RealProviderRun, SeatsSpeakThroughAnOpenAICompatibleServiceUntilTheUserIsAsked) {
  FakeOpenAiPeer peer;
  // The service lacks the Responses route: every seat falls back to Chat Completions.
  peer.set_default("/v1/responses", PeerReply::json(404, R"({"error":{"message":"no such route"}})"));
  const auto data_dir = fresh_temp_dir("real-run");
  // In "auto" mode the Responses route is tried first, so the 404 set above makes each seat turn
  // cost two requests.
  const std::unique_ptr<BackendProcess> started = backend_for(peer, data_dir, "auto");
  ASSERT_TRUE(started->serving());
  BackendProcess& backend = *started;

  const HttpAnswer created =
      call(backend.port(), "POST", "/api/runs", R"({"question":"我们团队应该如何安排下季度的工作重点？","provider_id":"fakepeer"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string run_id = json::parse(created.body)["id"];

  json run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends on the first state that is neither queued nor running, so a failed run is reported at
  // once instead of after 30 seconds. On a timeout the last state read goes to the check below.
  while (std::chrono::steady_clock::now() < deadline) {
    run = json::parse(call(backend.port(), "GET", "/api/runs/" + run_id).body);
    if (run["status"] != "queued" && run["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(run["status"], "awaiting_final_input") << run.dump(2);

  int seat_turns = 0;
  for (const json& turn : run["discussion_turns"]) {
    if (turn["speaker_type"] == "agent") {
      ++seat_turns;
      EXPECT_EQ(turn["content"], FAKE_PEER_TEXT);
    }
  }
  // Each of the four seats speaks once before the user is asked.
  EXPECT_EQ(seat_turns, 4);
  const json& attempts = run["provider_attempts"];
  // Four seats with two tries each. The refused try sits at an even index and the Chat Completions
  // try that follows it at the next odd one, which is the order the loop relies on.
  ASSERT_EQ(attempts.size(), 8u) << attempts.dump(2);
  for (std::size_t i = 0; i < attempts.size(); i += 2) {
    EXPECT_EQ(attempts[i]["endpoint"], "/responses");
    EXPECT_EQ(attempts[i]["error_kind"], "http_404");
    EXPECT_EQ(attempts[i + 1]["endpoint"], "/chat/completions");
    EXPECT_EQ(attempts[i + 1]["status_code"], 200);
    EXPECT_EQ(attempts[i + 1]["upstream_request_id"], "req-chat");
    EXPECT_EQ(attempts[i + 1]["provider_id"], "fakepeer");
  }
  // Usage comes from the four answered requests alone: 4 * 13 = 52 tokens in and 4 * 5 = 20 out.
  // The 404 replies add nothing.
  EXPECT_EQ(run["usage"]["input_tokens"], 4 * 13);
  EXPECT_EQ(run["usage"]["output_tokens"], 4 * 5);
  // The peer's own count must agree with the run's record, so no request went out unrecorded on
  // this route.
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 4u);
  backend.terminate();
  std::filesystem::remove_all(data_dir);
}

// Requests at once on connections of their own, answered in the order given.
std::vector<HttpAnswer> posts_at_once(int port, const std::string& target, int count) {
  // One promise serves as a starting gate. Each task holds its own copy of the shared future,
  // opens its connection and then waits, so that connecting is not part of what the gate releases.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  std::vector<std::future<HttpAnswer>> answers;
  for (int i = 0; i < count; ++i) {
    // std::launch::async is needed: a deferred task would first run inside get(), which would send
    // the requests one after another.
    answers.push_back(std::async(std::launch::async, [port, target, ready] {
      HttpConnection connection(port);
      ready.wait();
      return connection.request("POST", target, {{"X-Veltrin-Internal-Token", TOKEN}}, "").value_or(HttpAnswer{});
    }));
  }
  go.set_value();
  std::vector<HttpAnswer> out;
  // Collected in the order the tasks were started, whichever finishes first. A request without an
  // answer gives a default HttpAnswer, which the caller's status check should catch.
  for (auto& answer : answers) out.push_back(answer.get());
  return out;
}

json run_of(int port, const std::string& run_id) {
  // The parser throws on a body that is not JSON, which fails the test at that point.
  return json::parse(call(port, "GET", "/api/runs/" + run_id).body);
}

// Polls until `ready` accepts the run. On a timeout it records a failure and still returns the
// last state, so callers that depend on the state check it again. Any field `ready` reads must be
// one it can handle when absent.
json wait_for(int port, const std::string& run_id, const std::function<bool(const json&)>& ready,
              std::chrono::seconds timeout = std::chrono::seconds(30)) {
  json run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    run = run_of(port, run_id);
    if (ready(run)) return run;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "run never got there: " << run.dump(2);
  return run;
}

TEST(RealProviderRun, SummariseRequestsAtOnceAfterAFailedBriefSaveLeaveTheRunWaiting) {
  FakeOpenAiPeer peer;
  // An opposing answer longer than a brief may quote: the seat's turn and the
  // final answer are kept, the brief can never be stored.
  std::string opposing = "表态：反驳。";
  // The opening phrase has 6 characters, so the answer comes to 4,106.
  for (int i = 0; i < 4100; ++i) opposing += "否";
  const json reply = {{"id", "resp_long"},
                      {"output", json::array({{{"type", "message"},
                                               {"content", json::array({{{"type", "output_text"},
                                                                         {"text", opposing}}})}}})},
                      {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  // Each Responses request gets this same long answer, so the seat and the final summary both
  // carry it.
  peer.set_default("/v1/responses", PeerReply::json(200, reply.dump()));
  const auto data_dir = fresh_temp_dir("summarise-burst");
  const std::unique_ptr<BackendProcess> started = backend_for(peer, data_dir, "responses");
  ASSERT_TRUE(started->serving());
  BackendProcess& backend = *started;
  const int port = backend.port();

  const HttpAnswer created =
      call(port, "POST", "/api/runs", R"({"question":"什么是熵？","mode":"quick","provider_id":"fakepeer"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string run_id = json::parse(created.body)["id"];
  wait_for(port, run_id, [](const json& run) { return run["status"] == "awaiting_final_input"; });
  ASSERT_EQ(call(port, "POST", "/api/runs/" + run_id + "/summarize").status, 200);
  // The status alone would not do: the run was already waiting for the user before the summary was
  // requested. A final decision that is no longer null shows that the summary has been made.
  const json kept = wait_for(port, run_id, [](const json& run) {
    return run["status"] == "awaiting_final_input" && !run["final_decision"].is_null();
  });
  const std::string brief_not_saved =
      "结构化决策简报未能安全保存；最终综合已保留，可以直接重试，不会重复模型调用。";
  // Fatal, because the rounds below mean nothing unless the brief failed to save while the final
  // answer was kept.
  ASSERT_EQ(kept["error"], brief_not_saved);
  // Taken after the summary is finished. The later retries are measured against this number.
  const std::size_t model_calls = peer.request_count("/v1/responses");

  // The requests meet the unfinished task only when they are read in one turn
  // of the loop: eight at once, ten times, met it within two rounds.
  for (int round = 0; round < 10; ++round) {
    // Adds the round number to each failure reported inside the loop.
    SCOPED_TRACE("round " + std::to_string(round));
    for (const HttpAnswer& answer : posts_at_once(port, "/api/runs/" + run_id + "/summarize", 8)) {
      EXPECT_EQ(answer.status, 200) << answer.body;
    }
    // Whatever each answer showed, the run settles waiting for the user again.
    const json run = wait_for(
        port, run_id, [](const json& r) { return r["status"] == "awaiting_final_input"; }, std::chrono::seconds(5));
    ASSERT_EQ(run["status"], "awaiting_final_input");
    EXPECT_EQ(run["awaiting_user"], true);
    EXPECT_EQ(run["recoverable"], true);
    EXPECT_EQ(run["error"], brief_not_saved);
    // A retry may not alter the final answer made earlier; it works from the kept one.
    EXPECT_EQ(run["final_decision"], kept["final_decision"]);
  }
  // Leaves time for a task still at work after the last round to change the run, so the checks
  // below see its final state.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run_of(port, run_id)["status"], "awaiting_final_input");
  // The count is the same as before the 80 requests of the loop, which shows that each retry used
  // the stored answer.
  EXPECT_EQ(peer.request_count("/v1/responses"), model_calls) << "a retry of the brief calls no model";
  // None of the retries may leave a brief behind, since the quoted text is too long each time.
  EXPECT_EQ(call(port, "GET", "/api/runs/" + run_id + "/decision-brief").status, 404);

  // Retrying the turn leaves it waiting too.
  EXPECT_EQ(call(port, "POST", "/api/runs/" + run_id + "/retry-turn").status, 200);
  EXPECT_EQ(run_of(port, run_id)["status"], "awaiting_final_input");
  backend.terminate();
  std::filesystem::remove_all(data_dir);
}

// The seats of a run that selected memories are sent exactly the text the
// preview showed: read from what the upstream service received.
TEST(RealProviderRun, SelectedMemoriesReachTheUpstreamServiceAsPreviewed) {
  FakeOpenAiPeer peer;
  // Makes each seat fall back to Chat Completions, whose message list is what gets searched at the
  // end.
  peer.set_default("/v1/responses", PeerReply::json(404, R"({"error":{"message":"no such route"}})"));
  const auto data_dir = fresh_temp_dir("memory-run");
  const std::vector<std::pair<std::string, std::string>> env{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}};
  {
    BackendProcess first(data_dir, env);
    ASSERT_TRUE(first.serving()) << first.output();
  }
  seed_provider(data_dir, {{"id", "fakepeer"},
                           {"display_name", "测试服务"},
                           {"provider_type", "openai_compatible"},
                           {"protocol_mode", "auto"},
                           {"base_url", peer.base_url()},
                           {"default_model", "fake-model"},
                           {"timeout_seconds", 10},
                           {"capabilities", {{"supports_responses", true}, {"supports_chat_completions", true}}}});
  BackendProcess backend(data_dir, env);
  ASSERT_TRUE(backend.serving()) << backend.output();
  // Hides the function of the same name inside this test and waits for one exact status. A run
  // that ends in another state is therefore polled for the full 30 seconds before the mismatch is
  // reported.
  const auto wait_for = [&](const std::string& run_id, const std::string& status) {
    json run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      run = json::parse(call(backend.port(), "GET", "/api/runs/" + run_id).body);
      if (run["status"] == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(run["status"], status);
    return run;
  };

  // A finished run of the offline demo, and two of its lessons approved.
  const HttpAnswer source = call(backend.port(), "POST", "/api/runs",
                                 R"({"question":"我们团队应该如何安排下季度的工作重点？","auto_summarize":true})");
  ASSERT_EQ(source.status, 200) << source.body;
  const std::string source_id = json::parse(source.body)["id"];
  // The run must be completed before its lessons are asked for; auto_summarize takes it there
  // without input from the user.
  wait_for(source_id, "completed");
  const json proposals = json::parse(call(backend.port(), "POST", "/api/runs/" + source_id + "/memory-proposals").body);
  // Fatal, since the loop below indexes the first two proposals.
  ASSERT_GE(proposals.size(), 2u) << proposals.dump();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string proposal_id = proposals[i]["proposal"]["id"];
    // The first proposal is approved with edited text and the second as it stands. An empty object
    // is still sent as "{}", so both requests carry a JSON body.
    const json body = i == 0 ? json{{"content", "先在一个小团队试点，再推广"}} : json::object();
    const HttpAnswer approved =
        call(backend.port(), "POST", "/api/memory/proposals/" + proposal_id + "/approve", body.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;
    // Approval creates a memory with an id of its own. Those ids, not the proposal ids, are what
    // the preview and the run accept.
    ids.push_back(json::parse(approved.body)["memory"]["id"]);
  }
  const json preview =
      json::parse(call(backend.port(), "POST", "/api/memory/preview", json{{"selected_memory_ids", ids}}.dump()).body);
  // The heading and the preview text are joined into one string, so that they must also arrive
  // next to each other and unchanged.
  const std::string section =
      "用户为本次 Run 明确选择的已批准记忆：\n" + preview["rendered_context"].get<std::string>();

  const HttpAnswer created = call(
      backend.port(), "POST", "/api/runs",
      json{{"question", "新平台上线后先迁移哪些业务线？"}, {"provider_id", "fakepeer"}, {"selected_memory_ids", ids}}
          .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  wait_for(json::parse(created.body)["id"], "awaiting_final_input");

  std::size_t seats_given = 0;
  for (const PeerRequest& request : peer.requests()) {
    // The refused Responses requests are left out; counting them could make a seat count twice.
    if (request.target != "/v1/chat/completions") continue;
    const json body = json::parse(request.body);
    std::string sent;
    // The contents of the messages are joined, so it does not matter which message carries the
    // section. Each request counts at most once.
    for (const json& message : body["messages"]) sent += message["content"].get<std::string>();
    if (sent.find(section) != std::string::npos) ++seats_given;
  }
  // One answered request for each of the four seats, and each must carry the section.
  EXPECT_EQ(seats_given, 4u) << section;
  backend.terminate();
  std::filesystem::remove_all(data_dir);
}

// Starts a run on "fakepeer" and answers it once it is neither queued nor running.
json settled_run(int port) {
  // A body without an id gives an empty run id here instead of an exception, and the wait that
  // follows then fails.
  const HttpAnswer created =
      call(port, "POST", "/api/runs", R"({"question":"我们团队应该如何安排下季度的工作重点？","provider_id":"fakepeer"})");
  EXPECT_EQ(created.status, 200) << created.body;
  return wait_for(port, json::parse(created.body).value("id", ""),
                  [](const json& run) { return run["status"] != "queued" && run["status"] != "running"; });
}

TEST(RealProviderRun, AServiceThatTakesARequestAndClosesIsChargedOnlyForRecordedTries) {
  FakeOpenAiPeer peer;
  PeerReply taken;
  // The peer reads the request and then closes the connection without a reply, so the back end
  // cannot know whether the request was processed.
  taken.mode = PeerReply::Mode::close_unanswered;
  // The retry after the overload goes out on the connection kept from the first try.
  peer.script("/v1/chat/completions", {PeerReply::json(503, "{}"), taken});
  const auto data_dir = fresh_temp_dir("real-run-closed");
  // One retry is allowed: the 503 uses it up, and the closed connection then ends the run.
  auto backend = backend_for(peer, data_dir, "chat_completions", {{"max_retries", 1}});
  const json run = settled_run(backend->port());
  EXPECT_EQ(run["status"], "failed") << run.dump(2);
  // The error is searched in its dumped form, so the text is found whether the field is a string
  // or an object.
  EXPECT_NE(run.value("error", json("")).dump().find("Provider request could not be completed"), std::string::npos)
      << run.dump(2);
  const json& attempts = run["provider_attempts"];
  ASSERT_EQ(attempts.size(), 2u) << attempts.dump(2);
  EXPECT_EQ(attempts[0]["status_code"], 503);
  EXPECT_EQ(attempts[1]["error_kind"], "closed");
  // Two requests received for two attempts recorded. A silent resend on a new connection after the
  // close would make the peer count three.
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), attempts.size());
  backend->terminate();
  std::filesystem::remove_all(data_dir);
}

TEST(RealProviderRun, ARetryAfterLongerThanTheSeatsTimeRetriesOnTheScheduleInstead) {
  FakeOpenAiPeer peer;
  PeerReply busy = PeerReply::json(429, R"({"error":{"message":"slow down"}})");
  // The service asks for 10 seconds, while the profile below gives a seat 5. Waiting as asked
  // could not succeed in time.
  busy.headers.emplace_back("Retry-After", "10");
  // Only the first request meets the 429; once the script is used up the peer gives its usual
  // answer.
  peer.script("/v1/chat/completions", {busy});
  const auto data_dir = fresh_temp_dir("real-run-retry-after");
  auto backend = backend_for(peer, data_dir, "chat_completions", {{"timeout_seconds", 5}, {"max_retries", 1}});
  const auto started = std::chrono::steady_clock::now();
  const json run = settled_run(backend->port());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run["status"], "awaiting_final_input") << run.dump(2);
  const json& attempts = run["provider_attempts"];
  // Four seats and one refused try make 5 attempts. The retry follows its refusal directly and
  // carries attempt number 2.
  ASSERT_EQ(attempts.size(), 5u) << attempts.dump(2);
  EXPECT_EQ(attempts[0]["status_code"], 429);
  EXPECT_EQ(attempts[1]["status_code"], 200);
  EXPECT_EQ(attempts[1]["attempt"], 2);
  // The two limits show which wait was used: at least 1.5 seconds means the retry was not sent at
  // once, and under 5 means the 10 seconds were not waited out. The time covers the whole run,
  // polling included.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The bodies leave with `model` first, as written.
  const auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  // Compared as raw text, because parsing would lose the order. The default json type sorts its
  // keys and would write "messages" before "model".
  EXPECT_TRUE(requests.back().body.starts_with(R"({"model":"fake-model","messages":[{"role":"system","content":)"))
      << requests.back().body;
  backend->terminate();
  std::filesystem::remove_all(data_dir);
}

}  // namespace
