// From discussion to decision over HTTP: synthesis, brief, claims, reviews,
// forks, comparison and report export against the real executable.

#include "support/api_request.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-decisions-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string QUESTION = "我们团队应该如何安排下季度的工作重点？";

class DecisionsHttpTest : public BackendHttpTest {
 protected:
  DecisionsHttpTest() : BackendHttpTest(TOKEN, "decisions") {}

  std::string create_run(json body) {
    return call_json("POST", "/api/runs", 200, body.dump())["id"];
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

TEST_F(DecisionsHttpTest, NewRunsAreAnsweredAsSavedBeforeTheirTaskMovesThem) {
  const std::string parent = completed_run();
  const json parent_run = call_json("GET", "/api/runs/" + parent, 200);
  struct Case {
    std::string name;
    std::string target;
    json body;
  };
  const std::vector<Case> cases = {
      {"create", "/api/runs", {{"question", QUESTION}}},
      // A scenario of only an ideographic space adds no scenario line.
      {"fork", "/api/runs/" + parent + "/fork",
       {{"checkpoint", "after_seat_2"}, {"reason", "换个条件"}, {"prompt_append", "\u3000"}}},
      {"rerun", "/api/runs/" + parent + "/rerun", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json answered = call_json("POST", c.target, 200, c.body.is_null() ? std::string() : c.body.dump());
    EXPECT_EQ(answered["status"], "queued");
    EXPECT_EQ(answered["awaiting_user"], false);
    EXPECT_EQ(answered["question"], parent_run["question"]);
    EXPECT_EQ(answered["created_at"], answered["updated_at"]);
    const json later = wait_for_status(answered["id"], "awaiting_final_input");
    EXPECT_EQ(later["question"], answered["question"]);
  }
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

TEST_F(DecisionsHttpTest, ReviewsAppendOutcomesAndChangeClaimVerdicts) {
  const std::string waiting = create_run({{"question", QUESTION}});
  wait_for_status(waiting, "awaiting_final_input");
  const std::string run_id = completed_run();
  const std::string target = "/api/runs/" + run_id + "/decision-review";
  const json first = {{"selected_decision", "按季度目标排序"},
                      {"expected_result", "三月底前完成两项"},
                      {"review_date", "2026-03-31"},
                      {"seat_outcomes", {{{"role", "challenger"}, {"status", "contradicted"}, {"note", "成本超支"}}}}};
  const json saved = call_json("PUT", target, 200, first.dump());
  EXPECT_EQ(saved["decision_review"]["selected_decision"], "按季度目标排序");

  const json claims = call_json("GET", "/api/runs/" + run_id + "/claims", 200);
  int contradicted = 0;
  for (const json& view : claims) {
    const json seats = view["claim"]["source_seat_ids"];
    const bool from_challenger = std::find(seats.begin(), seats.end(), "challenger") != seats.end();
    if (from_challenger) {
      EXPECT_EQ(view["current_basis"], "outcome_contradicted");
      EXPECT_EQ(view["latest_outcome"]["note"], "成本超支");
      ++contradicted;
    } else {
      EXPECT_NE(view["current_basis"], "outcome_contradicted");
    }
  }
  EXPECT_GT(contradicted, 0);

  json second = first;
  second["selected_decision"] = "改为先做一项";
  second.erase("seat_outcomes");
  EXPECT_EQ(call_json("PUT", target, 200, second.dump())["decision_review"]["selected_decision"], "改为先做一项");
  const json outcomes = call_json("GET", "/api/runs/" + run_id + "/outcomes", 200);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0]["review"]["selected_decision"], "按季度目标排序");
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id, 200)["decision_review"]["selected_decision"], "改为先做一项");

  json twice = first;
  twice["seat_outcomes"].push_back({{"role", "challenger"}});
  const json refused = call_json("PUT", target, 422, twice.dump());
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("seat_outcomes"), std::string::npos);
  json year_zero = first;
  year_zero["review_date"] = "0000-01-01";
  const json undated = call_json("PUT", target, 422, year_zero.dump());
  EXPECT_NE(undated["error"]["message"].get<std::string>().find("review_date"), std::string::npos);
  json unknown = first;
  unknown["mood"] = "good";
  EXPECT_EQ(call_json("PUT", target, 422, unknown.dump())["error"]["code"], "VALIDATION_ERROR");
  EXPECT_EQ(call_json("PUT", "/api/runs/" + waiting + "/decision-review", 409, first.dump())["error"]["message"],
            "圆桌完成后才能记录结果回访");
  EXPECT_EQ(call_json("PUT", "/api/runs/nope/decision-review", 404, first.dump())["error"]["message"], "运行记录不存在");
}

TEST_F(DecisionsHttpTest, ForkLineageAndComparison) {
  const std::string parent = completed_run();
  const json body = {{"checkpoint", "after_seat_2"}, {"reason", "预算减半后再看"}, {"prompt_append", "预算减半"},
                     {"auto_summarize", true}};
  const std::vector<std::pair<std::string, std::string>> key{{"Idempotency-Key", "fork-once-1"}};
  const HttpAnswer forked = call("POST", "/api/runs/" + parent + "/fork", body.dump(), key);
  ASSERT_EQ(forked.status, 200) << forked.body;
  const std::string child = json::parse(forked.body)["id"];
  const HttpAnswer replay = call("POST", "/api/runs/" + parent + "/fork", body.dump(), key);
  EXPECT_EQ(json::parse(replay.body)["id"], child);
  EXPECT_EQ(replay.header("idempotency-replayed"), "true");
  const json run = wait_for_status(child, "completed");
  EXPECT_EQ(run["usage"]["model_calls"], 3);
  EXPECT_EQ(run["discussion_turns"][0]["reused_from_run_id"], parent);

  const json lineage = call_json("GET", "/api/runs/" + child + "/lineage", 200);
  EXPECT_EQ(lineage["parent"]["parent_run_id"], parent);
  EXPECT_EQ(lineage["children"], json::array());
  EXPECT_EQ(call_json("GET", "/api/runs/" + parent + "/lineage", 200)["children"].size(), 1u);

  const json comparison = call_json("GET", "/api/runs/compare?left=" + parent + "&right=" + child, 200);
  EXPECT_EQ(comparison["left_run_id"], parent);
  EXPECT_EQ(comparison["right_run_id"], child);
  EXPECT_EQ(comparison["related"], true);
  EXPECT_TRUE(comparison["changed_fields"].is_array());
  const std::string stranger = completed_run("另一个问题：我们应该选择自建还是外包？");
  EXPECT_EQ(call_json("GET", "/api/runs/compare?left=" + parent + "&right=" + stranger, 200)["related"], false);

  const std::string waiting = create_run({{"question", QUESTION}});
  wait_for_status(waiting, "awaiting_final_input");
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"left=" + parent + "&right=" + parent, 400, "请选择两个不同的 Run"},
      {"left=" + parent + "&right=nope", 404, "比较的运行记录不存在"},
      {"left=" + parent + "&right=" + waiting, 409, "两个 Run 都完成并生成结构化简报后才能比较"},
      {"left=" + parent + "&right=bad.id", 422, ""},
      {"left=" + parent, 422, ""},
  };
  for (const Case& c : cases) {
    const json refused = call_json("GET", "/api/runs/compare?" + c.query, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(refused["error"]["message"], c.message) << c.query;
    }
  }

  EXPECT_EQ(call_json("POST", "/api/runs/" + waiting + "/fork", 409, R"({"reason":"换个条件"})")["error"]["message"],
            "只有已完成的 Run 可以创建不可变分叉");
  EXPECT_EQ(call_json("POST", "/api/runs/" + parent + "/fork", 409,
                      R"({"reason":"换个条件","checkpoint":"after_seat_1","mode":"rigorous"})")["error"]["message"],
            "切换审议模式时只能从讨论开始前创建分叉");
  EXPECT_EQ(call_json("POST", "/api/runs/" + parent + "/fork", 422, R"({"reason":"换个条件","seat":1})")["error"]["code"],
            "VALIDATION_ERROR");
  EXPECT_EQ(call_json("POST", "/api/runs/nope/fork", 404, R"({"reason":"换个条件"})")["error"]["code"],
            "RESOURCE_NOT_FOUND");
}

namespace {

using Keys = std::vector<std::string>;

// The keys of an object as they stand in the text, at a JSON pointer.
Keys keys_in_text(const std::string& text, const std::string& pointer = "") {
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
  const nlohmann::ordered_json& at = value.at(nlohmann::ordered_json::json_pointer(pointer));
  Keys keys;
  for (const auto& [key, member] : at.items()) keys.push_back(key);
  return keys;
}

const Keys BRIEF_KEYS = {"id", "run_id", "version", "schema_version", "generated_at", "generation_reason", "status",
                         "recommendation", "support", "decisive_reasons", "rejected_alternatives", "unresolved",
                         "assumptions", "actions", "stop_conditions", "reopen_triggers", "minority_report",
                         "limitations", "output_contract", "contract_extension"};
const Keys FORK_KEYS = {"id", "parent_run_id", "child_run_id", "checkpoint", "reason", "changed_inputs",
                        "reused_turn_ids", "regenerated_seat_ids", "approval_inherited", "created_at"};

// Every object of a brief at `prefix`, each in its declared order.
void expect_brief_order(const std::string& text, const std::string& prefix, const std::string& where) {
  EXPECT_EQ(keys_in_text(text, prefix), BRIEF_KEYS) << where;
  const nlohmann::ordered_json brief =
      nlohmann::ordered_json::parse(text).at(nlohmann::ordered_json::json_pointer(prefix));
  struct Item {
    const char* list;
    Keys keys;
  };
  const Item items[] = {
      {"decisive_reasons", {"id", "summary", "supporting_seat_ids", "opposing_seat_ids", "related_claim_ids"}},
      {"unresolved", {"id", "issue", "blocking", "positions", "resolution_method"}},
      {"assumptions", {"id", "claim", "basis", "validation_method", "owner", "due_at"}},
      {"actions", {"id", "action", "owner", "due_at", "success_criteria", "status"}},
      {"reopen_triggers", {"id", "condition", "check_method", "severity"}},
  };
  for (const Item& item : items) {
    ASSERT_FALSE(brief[item.list].empty()) << where << " " << item.list << ": the run should fill it";
    EXPECT_EQ(keys_in_text(text, prefix + "/" + item.list + "/0"), item.keys) << where << " " << item.list;
  }
  EXPECT_EQ(keys_in_text(text, prefix + "/contract_extension"), (Keys{"contract", "decision_criteria", "key_tradeoffs"}))
      << where;
}

std::string stored_payload(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string payload;
  if (sqlite3_step(statement) == SQLITE_ROW) payload = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return payload;
}

}  // namespace

// The brief's and the fork record's JSON forms keep their fields in the
// declared order, in every answer that carries them and in the stored rows.
TEST_F(DecisionsHttpTest, BriefsAndForkRecordsKeepTheirDeclaredKeyOrder) {
  const std::string parent = completed_run();
  const HttpAnswer forked = call("POST", "/api/runs/" + parent + "/fork",
                                 json{{"checkpoint", "after_seat_2"}, {"reason", "预算减半后再看"}, {"auto_summarize", true}}.dump());
  ASSERT_EQ(forked.status, 200) << forked.body;
  const std::string child = json::parse(forked.body)["id"];
  wait_for_status(child, "completed");

  const HttpAnswer brief = call("GET", "/api/runs/" + parent + "/decision-brief");
  ASSERT_EQ(brief.status, 200) << brief.body;
  expect_brief_order(brief.body, "", "brief answer");

  const HttpAnswer comparison = call("GET", "/api/runs/compare?left=" + parent + "&right=" + child);
  ASSERT_EQ(comparison.status, 200) << comparison.body;
  EXPECT_EQ(keys_in_text(comparison.body),
            (Keys{"left_run_id", "right_run_id", "related", "left", "right", "changed_fields", "status_changed",
                  "recommendation_changed", "support_changed", "unresolved_added", "unresolved_removed"}));
  expect_brief_order(comparison.body, "/left", "comparison left");
  expect_brief_order(comparison.body, "/right", "comparison right");

  const HttpAnswer lineage = call("GET", "/api/runs/" + child + "/lineage");
  ASSERT_EQ(lineage.status, 200) << lineage.body;
  EXPECT_EQ(keys_in_text(lineage.body), (Keys{"parent", "children"}));
  EXPECT_EQ(keys_in_text(lineage.body, "/parent"), FORK_KEYS);
  const HttpAnswer children = call("GET", "/api/runs/" + parent + "/lineage");
  EXPECT_EQ(keys_in_text(children.body, "/children/0"), FORK_KEYS);

  const std::filesystem::path database = data_dir_ / "veltrin.sqlite3";
  const std::string stored_brief =
      stored_payload(database, "SELECT payload_json FROM decision_briefs WHERE run_id = '" + parent + "'");
  ASSERT_FALSE(stored_brief.empty());
  expect_brief_order(stored_brief, "", "stored brief");
  const std::string stored_fork =
      stored_payload(database, "SELECT payload_json FROM run_forks WHERE child_run_id = '" + child + "'");
  ASSERT_FALSE(stored_fork.empty());
  EXPECT_EQ(keys_in_text(stored_fork), FORK_KEYS);
}

TEST_F(DecisionsHttpTest, ExportsDownloadInBothFormats) {
  const std::string run_id = completed_run("<script>alert(1)</script>我们团队应该如何安排下季度的工作重点？");
  const HttpAnswer markdown = call("GET", "/api/runs/" + run_id + "/export");
  ASSERT_EQ(markdown.status, 200) << markdown.body;
  EXPECT_EQ(markdown.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(markdown.header("content-disposition"),
            "attachment; filename=\"veltrin-" + run_id.substr(0, 8) + ".md\"");
  EXPECT_EQ(markdown.body.rfind("# <script>alert(1)</script>", 0), 0u);
  for (const char* section : {"## 结构化决策简报", "## 关键主张与依据", "## 公开讨论", "## 圆桌最终答案"}) {
    EXPECT_NE(markdown.body.find(section), std::string::npos) << section;
  }

  const HttpAnswer html = call("GET", "/api/runs/" + run_id + "/export?format=html");
  ASSERT_EQ(html.status, 200);
  EXPECT_EQ(html.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.header("content-disposition"), "attachment; filename=\"veltrin-" + run_id.substr(0, 8) + ".html\"");
  EXPECT_EQ(html.body.find("<script"), std::string::npos);
  EXPECT_NE(html.body.find("<h1>&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id + "/export?format=pdf", 400)["error"]["message"],
            "导出格式只支持 markdown 或 html");
  EXPECT_EQ(call_json("GET", "/api/runs/nope/export", 404)["error"]["message"], "运行记录不存在");
}

TEST_F(DecisionsHttpTest, HighRiskRunsExportWithTheirControlStatusAndRefuseReviews) {
  const json body = {{"question", "我正在服用阿司匹林，能否同时服用布洛芬？"}, {"high_risk", true}};
  const HttpAnswer created = call("POST", "/api/runs", body.dump(), {{"X-Veltrin-Actor", "zhang-san"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string run_id = json::parse(created.body)["id"];
  const HttpAnswer markdown = call("GET", "/api/runs/" + run_id + "/export");
  ASSERT_EQ(markdown.status, 200) << markdown.body;
  EXPECT_NE(markdown.body.find("## 高风险决策支持状态"), std::string::npos);
  EXPECT_NE(markdown.body.find("- 控制状态："), std::string::npos);
  EXPECT_NE(markdown.body.find("- 风险等级：high"), std::string::npos);
  const HttpAnswer html = call("GET", "/api/runs/" + run_id + "/export?format=html");
  EXPECT_NE(html.body.find("<section class=\"high-risk\">"), std::string::npos);

  const json review = {{"selected_decision", "咨询医生"}, {"expected_result", "得到明确答复"}};
  const json refused = call_json("PUT", "/api/runs/" + run_id + "/decision-review", 409, review.dump(),
                                 {{"X-Veltrin-Actor", "zhang-san"}});
  EXPECT_EQ(refused["error"]["code"], "HIGH_RISK_CONTROL_REQUIRED");
}

TEST_F(DecisionsHttpTest, UnreadableStoredBriefIsAClearServerErrorNotACrash) {
  const std::string run_id = completed_run();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir_ / "veltrin.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "DROP TRIGGER decision_briefs_no_update; UPDATE decision_briefs SET payload_json = '{\"id\":1}' "
                          "WHERE run_id = '" + run_id + "';";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  const json failed = call_json("GET", "/api/runs/" + run_id + "/decision-brief", 500);
  EXPECT_EQ(failed["error"]["code"], "INTERNAL_ERROR");
  const std::string request_id = failed["error"]["request_id"];
  EXPECT_FALSE(request_id.empty());
  // The export of the same run fails the same way, and the service keeps serving.
  EXPECT_EQ(call("GET", "/api/runs/" + run_id + "/export").status, 500);
  EXPECT_EQ(call_json("GET", "/api/runs/" + run_id, 200)["status"], "completed");
  EXPECT_EQ(backend_->terminate(), 0);
  EXPECT_NE(backend_->output().find("Unhandled API error request_id=" + request_id), std::string::npos);
}
