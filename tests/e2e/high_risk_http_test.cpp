/*
 * Drives the high-risk approval workflow over HTTP, with a backend process and data directory
 * created for each test. A run lives under /api/runs and its case under /api/high-risk/runs with
 * the same id, and the two keep separate statuses. A case moves through facts, evidence,
 * verification, review preparation, professional review, approval request, decision and
 * completion, and the fixture's helpers send those steps in that order. Tests check the status
 * codes and error codes, then read the case, the run or the audit trail back to see what a request
 * really changed.
 */
#include "support/api_request.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string TOKEN = "e2e-high-risk-token-0123456789abcdefghijklmnopqrstuvwxyz";
// Comma-separated id:key pairs, handed to the backend through its environment. PHYSICIAN, APPROVER
// and PHARMACIST below repeat the same pairs as request headers, so an id or key has to be changed
// in both places.
const std::string REVIEWERS =
    "dr-wang:physician-secret-1,officer-zhao:officer-secret-1,pharm-chen:pharmacist-secret-1";
const std::string QUESTION = "我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？";
// Carries an actor but no reviewer key, which is enough for creating a run, stating facts,
// submitting evidence and asking for an approval.
const Headers REQUESTER = {{"X-Veltrin-Actor", "zhang-san"}};
const Headers PHYSICIAN = {{"X-Veltrin-Actor", "dr-wang"}, {"X-Veltrin-Reviewer-Key", "physician-secret-1"}};
const Headers APPROVER = {{"X-Veltrin-Actor", "officer-zhao"}, {"X-Veltrin-Reviewer-Key", "officer-secret-1"}};
const Headers PHARMACIST = {{"X-Veltrin-Actor", "pharm-chen"}, {"X-Veltrin-Reviewer-Key", "pharmacist-secret-1"}};

// Takes the headers by value, so adding an Idempotency-Key for one request leaves the shared
// constants as they were.
Headers with(Headers headers, const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  return headers;
}

// Each test gets its own directory and process, so audit counts start from nothing. Requests go
// through call; ok adds the check for 200 and parses the body, while code_of extracts the error
// code of a refusal.
class HighRiskHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is made here and not in start_backend, so that a test can start a second
    // process on the data the first one left.
    data_dir_ = fresh_temp_dir("high-risk");
    start_backend();
  }
  void TearDown() override {
    // The output has to be printed before reset, because the process object holds it. The pointer
    // is still null if SetUp failed before the process was created.
    if (HasFailure() && backend_) ADD_FAILURE() << backend_->output();
    // The process object goes first, so its directory is not removed underneath it.
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }
  void start_backend() {
    // The new process is constructed before the assignment destroys the old object. A test that
    // restarts therefore has to terminate the old process first, or two of them would share one
    // directory.
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, Headers{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}, {"VELTRIN_HIGH_RISK_REVIEWERS", REVIEWERS}});
    // A fatal assertion returns from this helper only. When the call comes from SetUp, gtest then
    // skips the test body and still runs TearDown.
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  Headers headers = {}) {
    // The port is read on every call, so requests reach the new process after a restart.
    return api_request(backend_->port(), TOKEN, method, target, body, std::move(headers));
  }

  json ok(const HttpAnswer& answer) {
    // This check does not stop the test: a JSON error body is still parsed and returned, and a
    // body that is not JSON makes parse throw, which gtest reports as a failure.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  static std::string code_of(const HttpAnswer& answer) {
    // Parsing without exceptions gives a discarded value for a body that is not JSON, which
    // is_object rejects, so the answer is an empty code. The contains check has to come before
    // body["error"], since operator[] on a const object requires the key to exist.
    const json body = json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].value("code", "") : "";
  }

  // Creates the run through the ordinary route with the high_risk flag set. The id it returns
  // addresses both the run and its case.
  std::string start_run() {
    const json body = {{"question", QUESTION}, {"high_risk", true}};
    return ok(call("POST", "/api/runs", body.dump(), REQUESTER))["id"];
  }

  // Polls every 50 ms for up to 15 seconds, at most about 300 requests. On a timeout it records a
  // failure without stopping the test and returns the last run it read.
  json wait_for_status(const std::string& run_id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    json run;
    while (std::chrono::steady_clock::now() < deadline) {
      // The HTTP status is not checked: an error object without a status field reads as null,
      // which matches no wanted status, so polling goes on.
      run = json::parse(call("GET", "/api/runs/" + run_id).body);
      if (run["status"] == status) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run " << run_id << " stayed " << run["status"] << ", wanted " << status;
    return run;
  }

  std::string base(const std::string& run_id) { return "/api/high-risk/runs/" + run_id; }

  // Reads the facts the case asks for, fills in every value and puts the whole list back. Returns
  // the case as it stands after the update.
  json state_facts(const std::string& run_id) {
    json facts = ok(call("GET", base(run_id)))["required_facts"];
    for (json& fact : facts) {
      // The medical_red_flags fact gets a text that denies chest pain and trouble breathing; the
      // other facts get a text built from their own name.
      fact["value"] = fact["fact_id"] == "medical_red_flags" ? "无胸痛，无呼吸困难" : "已核实的" + fact["name"].get<std::string>();
    }
    return ok(call("PUT", base(run_id) + "/facts", json{{"facts", facts}}.dump(), REQUESTER));
  }

  // A submission the backend accepts as it is. Tests that need a bad one copy it and overwrite a
  // single field.
  static json evidence_body(const std::string& fact_id) {
    return {{"fact_id", fact_id},
            {"source_type", "manual"},
            {"source_title", "门诊病历"},
            {"source_ref", "clinic://record/" + fact_id},
            {"source_timestamp", "2026-01-05T09:00:00+00:00"}};
  }

  static json verification_body() {
    return {{"status", "verified"}, {"method", "核对原始病历"}, {"reviewer_role", "physician"}, {"domain", "medical"}};
  }

  // A run whose case waits for the approver's decision, reviewed by each of
  // `reviewers`; answers the approval id.
  std::string awaiting_decision(const std::string& run_id, const std::vector<Headers>& reviewers = {PHYSICIAN}) {
    // The order matters: a case without verified evidence refuses prepare-review, and an approval
    // request before that step is refused as well.
    state_facts(run_id);
    // Copied into a local because ok returns a temporary. Looping directly over a member of that
    // temporary would, before C++23, leave the loop reading a destroyed object.
    const json facts = ok(call("GET", base(run_id)))["required_facts"];
    for (const json& fact : facts) {
      const json evidence = ok(call("POST", base(run_id) + "/evidence", evidence_body(fact["fact_id"]).dump(), REQUESTER));
      // Evidence is submitted by the requester but verified with the physician's headers, since
      // this route demands a reviewer key.
      ok(call("POST", base(run_id) + "/evidence/" + evidence["evidence_id"].get<std::string>() + "/verification",
              verification_body().dump(), PHYSICIAN));
    }
    ok(call("POST", base(run_id) + "/prepare-review", R"({"report":"报告","requested_action_type":"share"})", REQUESTER));
    const json review = {{"reviewer_role", "physician"}, {"domain", "medical"}, {"scope", "用药调整建议"},
                         {"attestation", "已核对病历与检查结果。"}, {"decision", "approved"}};
    // Every reviewer sends the same role, domain and scope, so several reviewers add approvals to
    // one domain and do not open new ones.
    for (const Headers& reviewer : reviewers) {
      ok(call("POST", base(run_id) + "/professional-reviews", review.dump(), reviewer));
    }
    // An empty object is enough here: expires_in_minutes, which another test sets to 30, may be
    // left out.
    return ok(call("POST", base(run_id) + "/approval-requests", "{}", REQUESTER))["approval_id"];
  }

  // Keeps the order of the trail, oldest event first, so callers can count a type, compare the
  // length or look at back() for the latest event.
  std::vector<std::string> audit_types(const std::string& run_id) {
    std::vector<std::string> types;
    for (const json& event : ok(call("GET", base(run_id) + "/audit"))) types.push_back(event["event_type"]);
    return types;
  }

  std::filesystem::path data_dir_;
  // Replaced on a restart while data_dir_ stays the same.
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace

// The full path with no shortcuts: it spells out the steps that awaiting_decision bundles, and
// adds replays and a denied ordinary route along the way.
TEST_F(HighRiskHttpTest, TakesAQuestionFromCreationToCompletion) {
  const std::string run_id = start_run();
  // The seats deliberate while the case is still gathering facts.
  const json paused = wait_for_status(run_id, "awaiting_final_input");
  EXPECT_EQ(paused["high_risk_control"], true);
  EXPECT_FALSE(paused["discussion_turns"].empty());
  // The run has paused for input, yet the case still wants information: the two statuses move
  // independently.
  EXPECT_EQ(ok(call("GET", base(run_id)))["status"], "MORE_INFORMATION_REQUIRED");

  EXPECT_EQ(state_facts(run_id)["status"], "EVIDENCE_REQUIRED");
  std::string first_evidence_key;
  json first_evidence;
  const json facts = ok(call("GET", base(run_id)))["required_facts"];
  for (const json& fact : facts) {
    // One key per fact, for example evidence-medical_red_flags, so that no submission in the loop
    // counts as a replay of another.
    const std::string key = "evidence-" + fact["fact_id"].get<std::string>();
    const json evidence = ok(call("POST", base(run_id) + "/evidence", evidence_body(fact["fact_id"]).dump(),
                                  with(REQUESTER, "Idempotency-Key", key)));
    // Remembers the first submission with its pending answer. It is replayed after the loop, when
    // its evidence has been verified in the meantime.
    if (first_evidence_key.empty()) {
      first_evidence_key = key;
      first_evidence = evidence;
    }
    EXPECT_EQ(evidence["verification_status"], "pending");
    ok(call("POST", base(run_id) + "/evidence/" + evidence["evidence_id"].get<std::string>() + "/verification",
            verification_body().dump(), PHYSICIAN));
  }
  // A replayed submission shows the evidence as it is now.
  const HttpAnswer replayed = call("POST", base(run_id) + "/evidence",
                                   evidence_body(first_evidence["fact_id"]).dump(),
                                   with(REQUESTER, "Idempotency-Key", first_evidence_key));
  EXPECT_EQ(replayed.header("idempotency-replayed"), "true");
  // The same id shows that the replay did not create a second record.
  EXPECT_EQ(ok(replayed)["evidence_id"], first_evidence["evidence_id"]);
  EXPECT_EQ(ok(replayed)["verification_status"], "verified");

  const json report = {{"report", "建议在主治医师指导下逐步调整剂量，不自行停药。"},
                       {"requested_action_type", "share_with_family"},
                       {"requested_action_payload", {{"channel", "print"}}}};
  EXPECT_EQ(ok(call("POST", base(run_id) + "/prepare-review", report.dump(), REQUESTER))["status"],
            "READY_FOR_HUMAN_REVIEW");
  // From here on the ordinary routes may not move the run.
  const HttpAnswer advance = call("POST", "/api/runs/" + run_id + "/advance", R"({"action":"continue"})", REQUESTER);
  EXPECT_EQ(advance.status, 409);
  EXPECT_EQ(code_of(advance), "HIGH_RISK_CONTROL_REQUIRED");
  // The refused advance must leave the run where it was.
  EXPECT_EQ(ok(call("GET", "/api/runs/" + run_id))["status"], "awaiting_final_input");

  // The role is spelled with a capital here and in lower case elsewhere in this file; the review
  // is expected to be accepted in this form too.
  const json review = {{"reviewer_role", "Physician"}, {"domain", "medical"}, {"scope", "用药调整建议"},
                       {"attestation", "已核对病历与检查结果。"}, {"decision", "approved"}};
  ok(call("POST", base(run_id) + "/professional-reviews", review.dump(), PHYSICIAN));
  const json approval = ok(call("POST", base(run_id) + "/approval-requests", R"({"expires_in_minutes":30})", REQUESTER));
  EXPECT_EQ(approval["status"], "pending");
  const std::string approval_id = approval["approval_id"];

  const json decision = {{"decision", "approved"}, {"reason", "报告与证据一致"}};
  // Both decision requests below share this key. The approver decides, not the physician, because
  // someone who gave an approving review is refused the decision.
  const Headers decide = with(APPROVER, "Idempotency-Key", "decision-0001");
  const HttpAnswer decided = call("POST", base(run_id) + "/approvals/" + approval_id + "/decision", decision.dump(), decide);
  // A first use of a key is marked explicitly with "false" and not by leaving the header out.
  EXPECT_EQ(decided.header("idempotency-replayed"), "false");
  EXPECT_EQ(ok(decided)["status"], "approved");
  const HttpAnswer again = call("POST", base(run_id) + "/approvals/" + approval_id + "/decision", decision.dump(), decide);
  EXPECT_EQ(again.header("idempotency-replayed"), "true");
  EXPECT_EQ(ok(again)["decided_by"], "officer-zhao");
  EXPECT_EQ(ok(call("GET", base(run_id) + "/approval"))["approval_id"], approval_id);

  // The approval id is taken from the query string. Leaving it out gives 422 and does not spoil
  // the case, which completes on the next request.
  const HttpAnswer no_query = call("POST", base(run_id) + "/complete", "", REQUESTER);
  EXPECT_EQ(no_query.status, 422);
  const json completed = ok(call("POST", base(run_id) + "/complete?approval_id=" + approval_id, "", REQUESTER));
  EXPECT_EQ(completed["status"], "COMPLETED");
  EXPECT_TRUE(completed["assurance"]["professional_review_complete"]);

  const json trail = ok(call("GET", base(run_id) + "/audit"));
  EXPECT_EQ(trail.front()["event_type"], "high_risk_created");
  EXPECT_EQ(trail.back()["event_type"], "high_risk_completed");
  // The trail served over HTTP must not expose who acted, the event metadata or the request hash.
  for (const json& event : trail) {
    EXPECT_FALSE(event.contains("actor_id"));
    EXPECT_FALSE(event.contains("metadata"));
    EXPECT_FALSE(event.contains("request_hash"));
  }
  const std::vector<std::string> types = audit_types(run_id);
  // Exactly one, for the single advance call refused above.
  EXPECT_EQ(std::count(types.begin(), types.end(), "normal_route_denied"), 1);
}

// Sends bad requests to one verification route and checks status, code and audit trail after each.
// Of the table's rows, only the one with a wrong reviewer key may add a denial event.
TEST_F(HighRiskHttpTest, ReviewerRoutesRefuseInOrderAndAuditTheCredentialRefusal) {
  const std::string run_id = start_run();
  state_facts(run_id);
  const json fact = ok(call("GET", base(run_id)))["required_facts"][0];
  const json evidence =
      ok(call("POST", base(run_id) + "/evidence", evidence_body(fact["fact_id"]).dump(), REQUESTER));
  const std::string target =
      base(run_id) + "/evidence/" + evidence["evidence_id"].get<std::string>() + "/verification";
  // Rows progress from the actor header through the reviewer key and the body to the role. The
  // actor is refused when absent, blank, containing a tab or 129 characters long; the fork test
  // below shows 128 being accepted.
  const struct {
    Headers headers;
    std::string body;
    int status;
    std::string code;
    bool audited;
  } cases[] = {
      {{}, verification_body().dump(), 401, "HIGH_RISK_ACTOR_REQUIRED", false},
      {{{"X-Veltrin-Actor", "   "}}, verification_body().dump(), 401, "HIGH_RISK_ACTOR_REQUIRED", false},
      {{{"X-Veltrin-Actor", "dr\twang"}}, verification_body().dump(), 401, "HIGH_RISK_ACTOR_REQUIRED", false},
      {{{"X-Veltrin-Actor", std::string(129, 'a')}}, verification_body().dump(), 401, "HIGH_RISK_ACTOR_REQUIRED", false},
      {{{"X-Veltrin-Actor", "dr-wang"}}, verification_body().dump(), 401, "REVIEWER_CREDENTIAL_REQUIRED", false},
      {{{"X-Veltrin-Actor", "dr-wang"}, {"X-Veltrin-Reviewer-Key", "wrong-secret"}}, verification_body().dump(), 403,
       "REVIEWER_NOT_AUTHORIZED", true},
      {PHYSICIAN, R"({"status":"verified","method":"核对","reviewer_role":"physician","domain":"medical","extra":1})",
       422, "VALIDATION_ERROR", false},
      {PHYSICIAN, json{{"status", "verified"}, {"method", "核对原件"}, {"reviewer_role", "lawyer"}, {"domain", "medical"}}.dump(),
       403, "REVIEWER_ROLE_MISMATCH", false},
  };
  // A running total and not a per-row flag, because the trail only grows. It is 0 for the first
  // five rows, becomes 1 at the wrong key and stays 1 for the last two.
  std::size_t denied = 0;
  for (const auto& c : cases) {
    const HttpAnswer answer = call("POST", target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.code << " " << answer.body;
    EXPECT_EQ(code_of(answer), c.code);
    if (c.audited) ++denied;
    // Reading the trail after every row ties an unexpected event to the request that caused it.
    const std::vector<std::string> types = audit_types(run_id);
    EXPECT_EQ(static_cast<std::size_t>(std::count(types.begin(), types.end(), "reviewer_authorization_denied")), denied)
        << c.code;
  }
  // A run without a case: still 403, nothing to audit.
  EXPECT_EQ(call("POST", base("no-such-run") + "/risk-override", R"({"risk_tier":"high","reason":"维持当前评估"})",
                 {{"X-Veltrin-Actor", "dr-wang"}, {"X-Veltrin-Reviewer-Key", "wrong-secret"}})
                .status,
            403);
  // Wrong state: an approval cannot be requested before the review is prepared.
  const HttpAnswer early = call("POST", base(run_id) + "/approval-requests", "{}", REQUESTER);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(code_of(early), "HIGH_RISK_REVIEW_NOT_READY");
  // Unverified evidence: the review cannot be prepared.
  const HttpAnswer prepare = call("POST", base(run_id) + "/prepare-review",
                                  R"({"report":"报告","requested_action_type":"share"})", REQUESTER);
  EXPECT_EQ(code_of(prepare), "HIGH_RISK_EVIDENCE_NOT_READY");
}

// Follows the link between case and run in both directions: ordinary routes cannot cancel the run,
// while escalating the case does.
TEST_F(HighRiskHttpTest, EscalationCancelsTheRunAndCancelEndsTheCase) {
  const std::string run_id = start_run();
  wait_for_status(run_id, "awaiting_final_input");
  // Even the requester cannot jump straight to APPROVED; with no facts stated yet, the refusal
  // names the missing facts and the run stays paused.
  const HttpAnswer refused = call("POST", base(run_id) + "/transition", R"({"target_status":"APPROVED"})", REQUESTER);
  EXPECT_EQ(code_of(refused), "CRITICAL_FACTS_MISSING");
  EXPECT_EQ(ok(call("GET", "/api/runs/" + run_id))["status"], "awaiting_final_input");
  EXPECT_EQ(code_of(call("POST", "/api/runs/" + run_id + "/cancel", "", REQUESTER)), "HIGH_RISK_CONTROL_REQUIRED");

  const json escalated = ok(call("POST", base(run_id) + "/transition",
                                 R"({"target_status":"PROFESSIONAL_ESCALATION_REQUIRED","reason":"线下会诊"})",
                                 REQUESTER));
  EXPECT_EQ(escalated["status"], "PROFESSIONAL_ESCALATION_REQUIRED");
  // Escalation cancels the run but leaves the case open, so the case still needs its own cancel
  // below.
  EXPECT_EQ(ok(call("GET", "/api/runs/" + run_id))["status"], "cancelled");
  // A different actor is refused although the header itself is well formed; the same request from
  // the run's creator then succeeds.
  EXPECT_EQ(code_of(call("POST", base(run_id) + "/cancel", "", {{"X-Veltrin-Actor", "someone-else"}})),
            "HIGH_RISK_ACTOR_NOT_AUTHORIZED");
  EXPECT_EQ(ok(call("POST", base(run_id) + "/cancel", "", REQUESTER))["status"], "CANCELLED");

  // Linking control to a run that has already spoken is too late.
  const std::string other = start_run();
  wait_for_status(other, "awaiting_final_input");
  const HttpAnswer link = call("POST", "/api/high-risk/runs", json{{"run_id", other}, {"question", QUESTION}}.dump(),
                               REQUESTER);
  EXPECT_EQ(code_of(link), "HIGH_RISK_LINK_TOO_LATE");
  const HttpAnswer missing = call("POST", "/api/high-risk/runs", json{{"run_id", "nope"}, {"question", QUESTION}}.dump(),
                                  REQUESTER);
  EXPECT_EQ(missing.status, 404);
}

// Stops the backend partway through a case and starts another on the same directory, then compares
// the stored state and takes one more step.
TEST_F(HighRiskHttpTest, ARestartInTheMiddleOfACaseKeepsItAndItsRunAsTheyWere) {
  const std::string run_id = start_run();
  wait_for_status(run_id, "awaiting_final_input");
  state_facts(run_id);
  const json before = ok(call("GET", base(run_id)));
  const std::size_t events_before = audit_types(run_id).size();

  // The old process must have ended cleanly before start_backend opens its data again, so a
  // non-zero result stops the test here.
  ASSERT_EQ(backend_->terminate(), 0) << backend_->output();
  start_backend();

  const json after = ok(call("GET", base(run_id)));
  EXPECT_EQ(after["status"], "EVIDENCE_REQUIRED");
  // An unchanged version, together with the unchanged event count below, shows that starting up
  // did not write to the case.
  EXPECT_EQ(after["version"], before["version"]);
  EXPECT_EQ(after["required_facts"], before["required_facts"]);
  EXPECT_EQ(audit_types(run_id).size(), events_before);
  EXPECT_EQ(ok(call("GET", "/api/runs/" + run_id))["status"], "awaiting_final_input");
  // The case goes on where it stood.
  const json fact = after["required_facts"][0];
  EXPECT_EQ(ok(call("POST", base(run_id) + "/evidence", evidence_body(fact["fact_id"]).dump(), REQUESTER))
                ["verification_status"],
            "pending");
}

// A stored answer may be repeated only while it is still true. The test decides an approval,
// revokes it and then sends the original request again.
TEST_F(HighRiskHttpTest, AReplayedDecisionAnswersOnlyWhileTheApprovalStillShowsIt) {
  const std::string run_id = start_run();
  wait_for_status(run_id, "awaiting_final_input");
  const std::string approval_id = awaiting_decision(run_id);
  const std::string target = base(run_id) + "/approvals/" + approval_id + "/decision";
  const json decision = {{"decision", "approved"}, {"reason", "报告与证据一致"}};
  const Headers keyed = with(APPROVER, "Idempotency-Key", "decision-0002");
  EXPECT_EQ(ok(call("POST", target, decision.dump(), keyed))["status"], "approved");
  // The same key with another body is a different request.
  const json other = {{"decision", "rejected"}, {"reason", "报告与证据一致"}};
  EXPECT_EQ(code_of(call("POST", target, other.dump(), keyed)), "IDEMPOTENCY_KEY_REUSED");
  // A forged approval id, or one of this run looked up under another run, is not found.
  EXPECT_EQ(call("GET", base(run_id) + "/approvals/forged-approval").status, 404);
  const std::string other_run = start_run();
  // The approver's credentials and the approval id are both genuine, and no idempotency key is
  // sent, so only the mismatch with the run can cause this refusal.
  EXPECT_EQ(code_of(call("POST", base(other_run) + "/approvals/" + approval_id + "/decision", decision.dump(), APPROVER)),
            "APPROVAL_NOT_FOUND");

  EXPECT_EQ(ok(call("POST", base(run_id) + "/approvals/" + approval_id + "/revoke", R"({"reason":"需要重新评估"})",
                    REQUESTER))["status"],
            "revoked");
  // Same key and same body as the accepted decision, but the approval is now revoked. Repeating
  // the stored "approved" would be wrong, so the answer is 409.
  const HttpAnswer replay = call("POST", target, decision.dump(), keyed);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(code_of(replay), "IDEMPOTENT_SECURITY_STATE_CHANGED");
  // The replay re-checked the reviewer: a wrong key is refused and audited even on a replay.
  const HttpAnswer forged = call("POST", target, decision.dump(),
                                 {{"X-Veltrin-Actor", "officer-zhao"}, {"X-Veltrin-Reviewer-Key", "wrong-secret"},
                                  {"Idempotency-Key", "decision-0002"}});
  EXPECT_EQ(forged.status, 403);
  // The denial has to be the newest event, which shows that the reviewer key was checked before
  // the replay was considered.
  EXPECT_EQ(audit_types(run_id).back(), "reviewer_authorization_denied");
  // Revoking sent the case back to collecting evidence, and the two refused replays did not move
  // it.
  EXPECT_EQ(ok(call("GET", base(run_id)))["status"], "EVIDENCE_REQUIRED");
}

// Separation of duties must cover each approving reviewer, not just the last one, and an approval
// that has been used must not change afterwards.
TEST_F(HighRiskHttpTest, EveryApprovingReviewerIsRefusedTheApprovalAndTheUsedApprovalStaysAsItWas) {
  const std::string run_id = start_run();
  wait_for_status(run_id, "awaiting_final_input");
  // Two reviewers approve the one medical domain; the second review decides it.
  const std::string approval_id = awaiting_decision(run_id, {PHYSICIAN, APPROVER});
  const std::string target = base(run_id) + "/approvals/" + approval_id + "/decision";
  const json decision = {{"decision", "approved"}, {"reason", "报告与证据一致"}};
  std::size_t denied = 0;
  for (const Headers& reviewer : {PHYSICIAN, APPROVER}) {
    const HttpAnswer refused = call("POST", target, decision.dump(), reviewer);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(code_of(refused), "SEPARATION_OF_DUTIES_REQUIRED") << reviewer[0].second;
    const std::vector<std::string> types = audit_types(run_id);
    // The total rises inside the assertion, which evaluates its arguments once: 1 after the
    // physician, 2 after the approver.
    EXPECT_EQ(static_cast<std::size_t>(std::count(types.begin(), types.end(), "approval_decision_denied")), ++denied);
  }
  // Refused decisions leave the approval open, so a person who did not review can still decide it.
  EXPECT_EQ(ok(call("GET", base(run_id)))["status"], "APPROVAL_REQUIRED");
  EXPECT_EQ(ok(call("POST", target, decision.dump(), PHARMACIST))["decided_by"], "pharm-chen");
  EXPECT_EQ(ok(call("POST", base(run_id) + "/complete?approval_id=" + approval_id, "", REQUESTER))["status"],
            "COMPLETED");

  // The approval the case completed on can no longer be revoked.
  const json used = ok(call("GET", base(run_id) + "/approvals/" + approval_id));
  const HttpAnswer revoke = call("POST", base(run_id) + "/approvals/" + approval_id + "/revoke",
                                 R"({"reason":"事后撤回"})", REQUESTER);
  EXPECT_EQ(revoke.status, 409) << revoke.body;
  EXPECT_EQ(code_of(revoke), "INVALID_HIGH_RISK_TRANSITION");
  EXPECT_EQ(ok(call("GET", base(run_id) + "/approvals/" + approval_id)), used);
  EXPECT_EQ(used["status"], "approved");
  EXPECT_FALSE(used["consumed_at"].is_null());
  EXPECT_EQ(ok(call("GET", base(run_id)))["status"], "COMPLETED");
}

// Times are judged after conversion to UTC, by subtracting the offset. For example, 23:59:59 at
// -00:01 on the last day of 9999 becomes 00:00:59 in year 10000 and is refused, while +00:01 gives
// 23:58:59 and is accepted.
TEST_F(HighRiskHttpTest, EvidenceTimesOutsideTheCalendarOrWithImpossibleOffsetsAreRefusedAsInvalid) {
  const std::string run_id = start_run();
  state_facts(run_id);
  const std::string fact_id = ok(call("GET", base(run_id)))["required_facts"][0]["fact_id"];
  const struct {
    const char* field;
    const char* value;
    int status;
  } cases[] = {
      {"expires_at", "9999-12-31T23:59:59-00:01", 422},  // year 10000 in UTC
      {"expires_at", "9999-12-31T23:59:59+00:01", 200},  // still 9999
      {"source_timestamp", "0000-06-01T00:00:00+00:00", 422},
      {"source_timestamp", "0001-01-01T00:00:00+00:30", 422},  // year 0 in UTC
      {"source_timestamp", "2026-01-05T09:00:00+24:00", 422},
      {"source_timestamp", "2026-01-05T09:00:00+99:99", 422},
      {"source_timestamp", "2026-01-05T09:00:00-23:59", 200},
  };
  for (const auto& c : cases) {
    // A fresh body for each row, so an override from one row cannot carry over into the next.
    json body = evidence_body(fact_id);
    body[c.field] = c.value;
    const HttpAnswer answer = call("POST", base(run_id) + "/evidence", body.dump(), REQUESTER);
    EXPECT_EQ(answer.status, c.status) << c.field << " " << c.value << ": " << answer.body;
    if (c.status == 422) {
      EXPECT_EQ(code_of(answer), "VALIDATION_ERROR");
      // The error has to name the offending field, not just report that something was invalid.
      EXPECT_NE(answer.body.find(c.field), std::string::npos) << answer.body;
    }
    // What was taken reads back.
    EXPECT_EQ(call("GET", base(run_id)).status, 200) << c.value;
  }
  // Two of the seven rows are accepted, both for the same fact. The five refused ones must leave
  // no record.
  EXPECT_EQ(ok(call("GET", base(run_id)))["evidence_records"].size(), 2u);
}

// Forking must validate the actor header itself. The parent is only paused, so a request that
// passes the actor check ends in 409, and one run can serve every row.
TEST_F(HighRiskHttpTest, AForkOfAHighRiskRunChecksItsActorAsCreationDoes) {
  const std::string run_id = start_run();
  wait_for_status(run_id, "awaiting_final_input");
  const std::string body = R"({"reason":"换个条件再看"})";
  // A null code means that only the status is compared. The 129 and 128 character rows sit on
  // either side of the length limit.
  const struct {
    Headers headers;
    int status;
    const char* code;
  } cases[] = {
      {{}, 401, "HIGH_RISK_ACTOR_REQUIRED"},
      {{{"X-Veltrin-Actor", "   "}}, 401, "HIGH_RISK_ACTOR_REQUIRED"},
      {{{"X-Veltrin-Actor", "zhang\tsan"}}, 401, "HIGH_RISK_ACTOR_REQUIRED"},
      {{{"X-Veltrin-Actor", std::string(129, 'a')}}, 401, "HIGH_RISK_ACTOR_REQUIRED"},
      // A good actor reaches the fork itself, which wants a completed parent.
      {{{"X-Veltrin-Actor", std::string(128, 'a')}}, 409, nullptr},
      {REQUESTER, 409, nullptr},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = call("POST", "/api/runs/" + run_id + "/fork", body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.code != nullptr) {
      EXPECT_EQ(code_of(answer), c.code) << answer.body;
    }
  }
}
