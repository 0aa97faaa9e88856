// Decision memory over HTTP against the real executable: proposals from a
// finished run, approval and rejection, the library's actions, the preview,
// and the memories a later run is given.

#include "support/api_request.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

// The fixture's base takes this token, and the racing test sends it by hand because its threads
// bypass call().
const std::string TOKEN = "e2e-memory-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string QUESTION = "我们团队应该如何安排下季度的工作重点？";

// The base supplies the running backend, its data directory and the call, call_json and
// wait_for_status helpers. The helpers added here check each status on the way, so a test body
// deals with ids and answers.
class MemoryHttpTest : public BackendHttpTest {
 protected:
  MemoryHttpTest() : BackendHttpTest(TOKEN, "memory") {}

  // The refusal's message, checked against its status.
  std::string refused(const std::string& method, const std::string& target, int status,
                      const std::string& body = {}) {
    // An answer that is not a JSON object gives an empty string: the caller's comparison then
    // fails beside the status check instead of the lookup throwing.
    const json answer = call_json(method, target, status, body);
    return answer.is_object() ? answer["error"]["message"].get<std::string>() : std::string();
  }

  // Starts a run and blocks until it reaches the status, so that the returned id can go straight
  // into calls that depend on that state.
  std::string run_to(json body, const std::string& status) {
    const std::string run_id = call_json("POST", "/api/runs", 200, body.dump())["id"];
    wait_for_status(run_id, status);
    return run_id;
  }

  // auto_summarize is what carries the run through to completed; runs started without it are
  // awaited at awaiting_final_input instead.
  std::string completed_run() { return run_to({{"question", QUESTION}, {"auto_summarize", true}}, "completed"); }

  // The run's proposals, made on the first call.
  json proposals_of(const std::string& run_id) {
    return call_json("POST", "/api/runs/" + run_id + "/memory-proposals", 200);
  }

  // Returns the memory's id, not the proposal's. The default body is an empty object and not an
  // empty string, because this route answers a missing body with 422.
  std::string approve(const std::string& proposal_id, json body = json::object()) {
    return call_json("POST", "/api/memory/proposals/" + proposal_id + "/approve", 200, body.dump())["memory"]["id"];
  }

  // Edits the backend's own database file from a second connection while the backend runs. No
  // transaction is opened, so SQLite commits the statement before the next request is sent.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ needs a function returning void and leaves this helper alone; the calling test
    // carries on after it.
    ASSERT_EQ(sqlite3_open((data_dir_ / "veltrin.sqlite3").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message has to be printed before it is freed. On success it is null, which sqlite3_free
    // accepts.
    sqlite3_free(error);
    sqlite3_close(db);
  }

};

}  // namespace

TEST_F(MemoryHttpTest, ProposalsAreMadeOnceForACompletedRunWithABrief) {
  EXPECT_EQ(refused("POST", "/api/runs/nope/memory-proposals", 404), "运行记录不存在");
  EXPECT_EQ(refused("GET", "/api/runs/nope/memory-proposals", 404), "运行记录不存在");
  EXPECT_EQ(refused("GET", "/api/runs/nope/memory-snapshot", 404), "运行记录不存在");
  // This run exists but stops before its brief, so the answer moves from 404 to 409.
  const std::string waiting = run_to({{"question", QUESTION}}, "awaiting_final_input");
  EXPECT_EQ(refused("POST", "/api/runs/" + waiting + "/memory-proposals", 409),
            "Run 完成并生成结构化简报后才能提出长期记忆");

  const std::string run_id = completed_run();
  // Reading does not make proposals: the list stays empty until the first POST.
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id + "/memory-proposals", 200), json::array());
  const json first = proposals_of(run_id);
  ASSERT_TRUE(first.is_array());
  ASSERT_FALSE(first.empty());
  EXPECT_LE(first.size(), 20u);
  const json& view = first[0];
  EXPECT_EQ(view["status"], "pending");
  EXPECT_TRUE(view["memory_id"].is_null());
  EXPECT_TRUE(view["reviewed_at"].is_null());
  EXPECT_EQ(view["proposal"]["source_run_id"], run_id);
  EXPECT_EQ(view["proposal"]["workspace_id"], "local-default");
  EXPECT_EQ(view["proposal"]["type"], "decision");
  EXPECT_EQ(view["proposal"]["rationale"], "结构化简报中的当前建议");
  // Comparing whole arrays covers ids, order and review state, so a second POST that made new
  // proposals would show up here.
  EXPECT_EQ(proposals_of(run_id), first);
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id + "/memory-proposals", 200), first);

  // A completed run whose brief is gone.
  const std::string other = completed_run();
  // The delete leaves the run's status alone, so this reaches the second kind of 409, whose
  // message names the missing brief and not an unfinished run. The run has not been asked for
  // proposals before, so none are stored for it.
  exec_sql("DELETE FROM decision_briefs WHERE run_id = '" + other + "'");
  EXPECT_EQ(refused("POST", "/api/runs/" + other + "/memory-proposals", 409), "当前 Run 没有结构化简报");
}

// Decides two proposals in opposite ways, asks each for the other decision, then walks the
// approved one's memory through its actions. The parts build on each other's state and cannot be
// reordered.
TEST_F(MemoryHttpTest, ApprovalRejectionAndActionsAnswerTheStoresRefusals) {
  const std::string run_id = completed_run();
  const json proposals = proposals_of(run_id);
  // operator[] on a const json array does not check bounds, so the size is settled before the
  // indexing below.
  ASSERT_GE(proposals.size(), 3u);
  const std::string p0 = proposals[0]["proposal"]["id"];
  const std::string p1 = proposals[1]["proposal"]["id"];
  const std::string base = "/api/memory/proposals/";

  // Content in the approval body replaces the proposal's own and is trimmed: the two spaces on
  // either side are gone from the memory.
  const json approved = call_json("POST", base + p0 + "/approve", 200, R"({"content":"  改写后的建议  "})");
  EXPECT_EQ(approved["memory"]["content"], "改写后的建议");
  EXPECT_EQ(approved["active"], true);
  EXPECT_EQ(approved["deleted"], false);
  EXPECT_EQ(approved["last_action"], "approved");
  const std::string memory_id = approved["memory"]["id"];
  // Approving again without the edit returns the first answer unchanged, so the edited content
  // survives a repeat.
  EXPECT_EQ(call_json("POST", base + p0 + "/approve", 200, "{}"), approved);

  const json rejected = call_json("POST", base + p1 + "/reject", 200);
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(call_json("POST", base + p1 + "/reject", 200), rejected);

  struct Refusal {
    std::string target;
    std::string body;
    std::string message;
  };
  // Unknown proposal and memory ids share the 409 of the conflicting decisions here, unlike
  // unknown runs, which get 404.
  const std::vector<Refusal> refusals = {
      {base + p0 + "/reject", "", "已批准的候选不能改为拒绝，可停用对应记忆"},
      {base + p1 + "/approve", "{}", "已拒绝的候选不能再次批准"},
      {base + "proposal-none/approve", "{}", "记忆候选不存在"},
      {base + "proposal-none/reject", "", "记忆候选不存在"},
      {"/api/memory/memory-none/disable", "", "记忆不存在"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(refused("POST", r.target, 409, r.body), r.message) << r.target;

  const json views = call_json("GET", "/api/runs/" + run_id + "/memory-proposals", 200);
  EXPECT_EQ(views[0]["status"], "approved");
  EXPECT_EQ(views[0]["memory_id"], memory_id);
  EXPECT_FALSE(views[0]["reviewed_at"].is_null());
  EXPECT_EQ(views[1]["status"], "rejected");

  // active and last describe the memory after the call, for refused calls too.
  struct Step {
    const char* verb;
    int status;
    bool active;
    const char* last;
  };
  // The steps run in this order on one memory, each starting from the state the last one left.
  // Disabling or deleting twice succeeds, but deletion is final: a later enable or disable gets
  // 409 and last_action stays deleted.
  const std::vector<Step> steps = {
      {"disable", 200, false, "disabled"}, {"disable", 200, false, "disabled"}, {"enable", 200, true, "enabled"},
      {"delete", 200, false, "deleted"},   {"delete", 200, false, "deleted"},   {"enable", 409, false, "deleted"},
      {"disable", 409, false, "deleted"},
  };
  for (const Step& s : steps) {
    const json answer = call_json("POST", "/api/memory/" + memory_id + "/" + s.verb, s.status);
    if (s.status == 409) {
      EXPECT_EQ(answer["error"]["message"], "已删除的记忆不能重新启用");
    }
    const json listed = call_json("GET", "/api/memory", 200);
    // A deleted memory remains in the list as inactive, so the size is 1 after every step.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["active"], s.active) << s.verb;
    EXPECT_EQ(listed[0]["last_action"], s.last) << s.verb;
  }
}

// Sends one malformed request after another, then reads the library and the proposal back to show
// that none of them left a trace.
TEST_F(MemoryHttpTest, BadInputIsRefusedBeforeAnythingIsStored) {
  const std::string run_id = completed_run();
  const json proposals = proposals_of(run_id);
  const std::string p0 = proposals[0]["proposal"]["id"];
  // The ids all differ, so these selections are refused for their number and not by the rule
  // against duplicates, which has its own cases.
  std::vector<std::string> twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one.push_back("memory-" + std::to_string(i));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string field;  // named in the message (a missing body names none)
  };
  // Ids are judged by form before any lookup: "nope" is well formed and gets 404 in the first
  // test, while "-bad" and "a.b" get 422. Blank content includes the ideographic space U+3000, and
  // 3001 characters are too many.
  const std::vector<Case> cases = {
      {"POST", "/api/runs/-bad/memory-proposals", "", "run_id"},
      {"GET", "/api/runs/a.b/memory-snapshot", "", "run_id"},
      {"POST", "/api/memory/proposals/ab/approve", "{}", "proposal_id"},
      {"POST", "/api/memory/proposals/_abc/reject", "", "proposal_id"},
      {"POST", "/api/memory/" + std::string(129, 'm') + "/disable", "", "memory_id"},
      {"POST", "/api/memory/memory-1/archive", "", "action"},
      {"POST", "/api/memory/preview", R"({"selected_memory_ids":["memory-a","memory-a"]})", "selected_memory_ids"},
      {"POST", "/api/memory/preview", json{{"selected_memory_ids", twenty_one}}.dump(), "selected_memory_ids"},
      {"POST", "/api/memory/preview", R"({"ids":[]})", "ids"},
      {"POST", "/api/memory/proposals/" + p0 + "/approve", "", ""},
      {"POST", "/api/memory/proposals/" + p0 + "/approve", R"({"content":" \u3000 "})", "content"},
      {"POST", "/api/memory/proposals/" + p0 + "/approve", json{{"content", std::string(3001, 'x')}}.dump(),
       "content"},
      {"POST", "/api/runs", json{{"question", QUESTION}, {"selected_memory_ids", {"memory-a", "memory-a"}}}.dump(),
       "selected_memory_ids"},
      {"POST", "/api/runs", json{{"question", QUESTION}, {"selected_memory_ids", twenty_one}}.dump(),
       "selected_memory_ids"},
  };
  for (const Case& c : cases) {
    const json answer = call_json(c.method, c.target, 422, c.body);
    ASSERT_TRUE(answer.is_object()) << c.target;
    EXPECT_EQ(answer["error"]["code"], "VALIDATION_ERROR") << c.target;
    const std::string message = answer["error"]["message"];
    // An empty field is found at position 0 of any message, so the missing-body case passes this
    // check without naming anything.
    EXPECT_NE(message.find(c.field), std::string::npos) << c.target << " " << message;
  }
  EXPECT_EQ(call_json("GET", "/api/memory", 200), json::array());
  // Three of the cases tried to approve this very proposal, so pending shows that a refused body
  // does not count as a review.
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id + "/memory-proposals", 200)[0]["status"], "pending");
}

TEST_F(MemoryHttpTest, RacingApprovalsMakeOneMemoryAndAKeyedRepeatIsReplayed) {
  const std::string run_id = completed_run();
  const json proposals = proposals_of(run_id);
  const std::string p0 = proposals[0]["proposal"]["id"];
  // Sized up front so that each thread writes its own element and no lock is needed. A failed
  // request leaves its element empty.
  std::vector<std::string> ids(6);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run. The captures by
    // reference stay valid because the threads are joined before the test goes on.
    clients.emplace_back([&, i] {
      // Each client has a connection of its own, so the six approvals can overlap.
      HttpConnection connection(backend_->port());
      const auto answer = connection.request(
          "POST", "/api/memory/proposals/" + p0 + "/approve",
          {{"Content-Type", "application/json"}, {"X-Veltrin-Internal-Token", TOKEN}}, "{}");
      if (answer && answer->status == 200) ids[i] = json::parse(answer->body)["memory"]["id"];
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // Had all six requests failed, the empty ids would still equal one another; this rules that out.
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(call_json("GET", "/api/memory", 200).size(), 1u);

  const std::string p1 = proposals[1]["proposal"]["id"];
  // The keyed part uses a proposal the race did not touch, so its first request is a real approval
  // and not a repeat of one.
  const std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "approve-key-0001"}};
  const HttpAnswer fresh = call("POST", "/api/memory/proposals/" + p1 + "/approve", R"({"content":"第一次"})", key);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.header("idempotency-replayed"), "false");
  const HttpAnswer replay = call("POST", "/api/memory/proposals/" + p1 + "/approve", R"({"content":"第一次"})", key);
  EXPECT_EQ(replay.header("idempotency-replayed"), "true");
  // The replay repeats the first body byte for byte; the header is what tells the two answers
  // apart.
  EXPECT_EQ(replay.body, fresh.body);
  // The key is tied to the body it first came with: different content under it is a conflict,
  // neither a replay nor a new edit.
  EXPECT_EQ(call("POST", "/api/memory/proposals/" + p1 + "/approve", R"({"content":"另一次"})", key).status, 409);
}

TEST_F(MemoryHttpTest, ARunIsGivenExactlyThePreviewedMemoriesAndKeepsThem) {
  const std::string source = completed_run();
  const json proposals = proposals_of(source);
  // With at least three proposals, the first, second and last used below are different ones.
  ASSERT_GE(proposals.size(), 3u);
  const std::string edited = approve(proposals[0]["proposal"]["id"], {{"content", "先小范围试点，再扩大"}});
  const std::string kept = approve(proposals.back()["proposal"]["id"]);
  const std::string disabled = approve(proposals[1]["proposal"]["id"]);
  call_json("POST", "/api/memory/" + disabled + "/disable", 200);

  // The disabled memory sits between the usable ones, so the included list has to close the gap
  // and keep the requested order: kept, disabled, edited becomes kept, edited.
  const json preview =
      call_json("POST", "/api/memory/preview", 200, json{{"selected_memory_ids", {kept, disabled, edited}}}.dump());
  EXPECT_EQ(preview["workspace_id"], "local-default");
  EXPECT_EQ(preview["selected_memory_ids"], json::array({kept, disabled, edited}));
  EXPECT_EQ(preview["excluded_memory_ids"], json::array({disabled}));
  ASSERT_EQ(preview["included"].size(), 2u);
  EXPECT_EQ(preview["included"][0]["memory_id"], kept);
  EXPECT_EQ(preview["included"][1]["content"], "先小范围试点，再扩大");

  // The preview reports an unusable memory and carries on; creating a run is stricter and refuses
  // the whole request for one such id.
  const json refusal = call_json("POST", "/api/runs", 400,
                                 json{{"question", QUESTION}, {"selected_memory_ids", {kept, disabled}}}.dump());
  EXPECT_EQ(refusal["error"]["message"], "部分所选记忆不存在、已停用、已删除或已过期，请重新预览");

  // Previews exactly the selection the run will get, so the run's context and snapshot can be
  // compared with it in full.
  const json selected = call_json("POST", "/api/memory/preview", 200,
                                  json{{"selected_memory_ids", {kept, edited}}}.dump());
  const std::string run_id = run_to({{"question", QUESTION}, {"selected_memory_ids", {kept, edited}}},
                                    "awaiting_final_input");
  const json run = call_json("GET", "/api/runs/" + run_id, 200);
  EXPECT_EQ(run["project_context"],
            "用户为本次 Run 明确选择的已批准记忆：\n" + selected["rendered_context"].get<std::string>());
  EXPECT_EQ(run["memory_snapshot"], selected["included"]);
  const json snapshot = call_json("GET", "/api/runs/" + run_id + "/memory-snapshot", 200);
  EXPECT_EQ(snapshot, (json{{"run_id", run_id}, {"items", selected["included"]}}));

  // Both memories change after the run took them. An unchanged snapshot shows that the run holds
  // copies and does not look the memories up again.
  call_json("POST", "/api/memory/" + edited + "/disable", 200);
  call_json("POST", "/api/memory/" + kept + "/delete", 200);
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id + "/memory-snapshot", 200), snapshot);
  // A run that selected nothing has an empty snapshot, not a 404.
  EXPECT_EQ(call_json("GET", "/api/runs/" + source + "/memory-snapshot", 200)["items"], json::array());

  EXPECT_EQ(call("DELETE", "/api/runs/" + run_id).status, 200);
  EXPECT_EQ(call("GET", "/api/runs/" + run_id + "/memory-snapshot").status, 404);
  // Three memories were approved, and the disabled and the deleted one are still listed. Neither
  // deleting the run that used them nor, below, the run they came from removes any.
  EXPECT_EQ(call_json("GET", "/api/memory", 200).size(), 3u);
  EXPECT_EQ(call("DELETE", "/api/runs/" + source).status, 200);
  EXPECT_EQ(call_json("GET", "/api/memory", 200).size(), 3u);
}
