// From discussion to decision over HTTP: synthesis, brief, claims, reviews,
// forks, comparison and report export against the real executable.

#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-decisions-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string QUESTION = "我们团队应该如何安排下季度的工作重点？";

class DecisionsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fresh_temp_dir("decisions");
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}}, 0);
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  void TearDown() override {
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpConnection connection(backend_->port());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("X-Veltrin-Internal-Token", TOKEN);
    auto answer = connection.request(method, target, headers, body);
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    return answer.value_or(HttpAnswer{});
  }

  json call_json(const std::string& method, const std::string& target, int status, const std::string& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    const HttpAnswer answer = call(method, target, body, std::move(headers));
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << answer.body;
    return json::parse(answer.body, nullptr, false);
  }

  std::string create_run(json body) {
    return call_json("POST", "/api/runs", 200, body.dump())["id"];
  }

  json wait_for_status(const std::string& run_id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = json::parse(call("GET", "/api/runs/" + run_id).body);
      if (run["status"] == status) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run " << run_id << " stayed " << run["status"] << ", wanted " << status;
    return run;
  }

  // Every event of the run up to and including `until_type`; the stream must
  // end by itself after "final_completed".
  std::vector<std::string> follow(const std::string& run_id, const std::string& until_type) {
    SseClient stream(backend_->port(), "/api/runs/" + run_id + "/events",
                     {{"X-Veltrin-Internal-Token", TOKEN}});
    EXPECT_EQ(stream.status(), 200);
    std::vector<std::string> types;
    while (auto event = stream.next()) {
      if (event->event == "ping" || !event->retry.empty()) continue;
      types.push_back(event->event);
      if (event->event == until_type) break;
    }
    return types;
  }

  std::string completed_run(const std::string& question = QUESTION) {
    const std::string run_id = create_run({{"question", question}, {"auto_summarize", true}});
    wait_for_status(run_id, "completed");
    return run_id;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace

TEST_F(DecisionsHttpTest, AutoSummaryRunCompletesWithBriefAndClaims) {
  const std::string run_id = create_run({{"question", QUESTION}, {"auto_summarize", true}});
  EXPECT_EQ(follow(run_id, "final_completed"),
            (std::vector<std::string>{"run_created", "question_analyzed", "agent_turn_started", "agent_turn_completed",
                                      "agent_turn_started", "agent_turn_completed", "agent_turn_started",
                                      "agent_turn_completed", "agent_turn_started", "agent_turn_completed",
                                      "summary_started", "decision_brief_generating", "decision_brief_generated",
                                      "decision_claims_created", "final_completed"}));

  const json run = call_json("GET", "/api/runs/" + run_id, 200);
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["awaiting_user"], false);
  const json& decision = run["final_decision"];
  EXPECT_EQ(decision["confidence"]["level"], "unverified");
  EXPECT_EQ(decision["unverified_claims"], json::array({"模型共识尚未经过外部事实核验"}));
  EXPECT_EQ(decision["provider_summary"]["protocol"], "mock");
  EXPECT_EQ(decision["disagreements"].size(), 1u);

  const json brief = call_json("GET", "/api/runs/" + run_id + "/decision-brief", 200);
  EXPECT_EQ(brief["run_id"], run_id);
  EXPECT_EQ(brief["version"], 1);
  EXPECT_EQ(brief["schema_version"], 2);
  EXPECT_EQ(brief["status"], "conditional");
  EXPECT_EQ(brief["support"], "majority");
  EXPECT_EQ(brief["recommendation"], decision["final_answer"]);
  EXPECT_EQ(brief["contract_extension"]["contract"], "general_decision");

  const json claims = call_json("GET", "/api/runs/" + run_id + "/claims", 200);
  ASSERT_TRUE(claims.is_array());
  ASSERT_FALSE(claims.empty());
  for (const json& view : claims) {
    EXPECT_EQ(view["claim"]["run_id"], run_id);
    EXPECT_EQ(view["current_basis"], view["claim"]["basis"]);
    EXPECT_TRUE(view["latest_outcome"].is_null());
  }
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id + "/outcomes", 200), json::array());
}

TEST_F(DecisionsHttpTest, SummarizeOnRequestIsIdempotent) {
  const std::string run_id = create_run({{"question", QUESTION}});
  wait_for_status(run_id, "awaiting_final_input");
  const std::vector<std::pair<std::string, std::string>> key{{"Idempotency-Key", "summarize-once-1"}};
  const HttpAnswer first = call("POST", "/api/runs/" + run_id + "/summarize", {}, key);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["status"], "running");
  EXPECT_EQ(first.header("idempotency-replayed"), "false");
  const json run = wait_for_status(run_id, "completed");
  EXPECT_EQ(run["usage"]["model_calls"], 5);

  const HttpAnswer replay = call("POST", "/api/runs/" + run_id + "/summarize", {}, key);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.header("idempotency-replayed"), "true");
  // Without a key a completed run is answered as it is.
  EXPECT_EQ(call_json("POST", "/api/runs/" + run_id + "/summarize", 200)["status"], "completed");
  EXPECT_EQ(call_json("POST", "/api/runs/nope/summarize", 404)["error"]["code"], "RESOURCE_NOT_FOUND");
}

TEST_F(DecisionsHttpTest, DecisionRecordRoutesRefuseWhatTheyCannotServe) {
  const std::string waiting = create_run({{"question", QUESTION}});
  wait_for_status(waiting, "awaiting_final_input");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/runs/bad.id/decision-brief", "", 422, "VALIDATION_ERROR", ""},
      {"GET", "/api/runs/-leading/claims", "", 422, "VALIDATION_ERROR", ""},
      {"GET", "/api/runs/nope/decision-brief", "", 404, "RESOURCE_NOT_FOUND", "运行记录不存在"},
      {"GET", "/api/runs/" + waiting + "/decision-brief", "", 404, "DECISION_BRIEF_NOT_FOUND",
       "该历史运行尚无结构化决策简报。"},
      {"GET", "/api/runs/nope/claims", "", 404, "RESOURCE_NOT_FOUND", "运行记录不存在"},
      {"GET", "/api/runs/nope/outcomes", "", 404, "RESOURCE_NOT_FOUND", "运行记录不存在"},
      {"POST", "/api/readiness", R"({"question":"ab"})", 422, "VALIDATION_ERROR", ""},
      {"POST", "/api/readiness", R"({"question":"该用微服务还是单体？","extra":1})", 422, "VALIDATION_ERROR", ""},
  };
  for (const Case& c : cases) {
    const json body = call_json(c.method, c.target, c.status, c.body);
    EXPECT_EQ(body["error"]["code"], c.code) << c.target;
    if (!c.message.empty()) {
      EXPECT_EQ(body["error"]["message"], c.message) << c.target;
    }
  }
  EXPECT_EQ(call_json("GET", "/api/runs/" + waiting + "/claims", 200), json::array());
}

TEST_F(DecisionsHttpTest, ReadinessAndCatalogues) {
  const json readiness = call_json("POST", "/api/readiness", 200, R"({"question":"该用微服务还是单体？预算有限"})");
  EXPECT_EQ(readiness["ready"], true);
  EXPECT_EQ(readiness["recommended_mode"], "full_veltrin");

  const json templates = call_json("GET", "/api/templates", 200);
  ASSERT_EQ(templates.size(), 8u);
  EXPECT_EQ(templates[0]["id"], "open_discussion");
  EXPECT_TRUE(templates[0].contains("system_guidance"));
  const json contracts = call_json("GET", "/api/output-contracts", 200);
  ASSERT_EQ(contracts.size(), 6u);
  EXPECT_EQ(contracts[0]["id"], "general_decision");
  EXPECT_TRUE(contracts[0]["required_disclaimer"].is_null());
}
