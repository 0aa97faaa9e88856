#include "risk/high_risk_service.hpp"

#include "common/random.hpp"
#include "risk/high_risk_error.hpp"
#include "risk/high_risk_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace veltrin;
using namespace veltrin::risk;
using namespace std::chrono_literals;
using S = HighRiskRunStatus;

namespace {

constexpr const char* REQUESTER = "zhang-san";
constexpr const char* PHYSICIAN = "dr-wang";
constexpr const char* PHYSICIAN_KEY = "physician-secret-1";
constexpr const char* APPROVER = "officer-zhao";
constexpr const char* APPROVER_KEY = "officer-secret-1";
constexpr const char* PHARMACIST = "pharm-chen";
constexpr const char* PHARMACIST_KEY = "pharmacist-secret";
constexpr const char* QUESTION = "我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？";

std::string error_code(auto&& call) {
  try {
    call();
  } catch (const HighRiskError& error) {
    return error.code();
  }
  return "no refusal";
}

class HighRiskServiceTest : public ::testing::Test {
 protected:
  HighRiskServiceTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-high-risk-" + random_uuid_hex())),
        store_((std::filesystem::create_directories(dir_), store::Store::open(dir_ / "veltrin.sqlite3"))),
        now_(utc_now()),
        service_(*store_,
                 ReviewerTable::parse(std::string(PHYSICIAN) + ":" + PHYSICIAN_KEY + "," + APPROVER + ":" +
                                      APPROVER_KEY + "," + PHARMACIST + ":" + PHARMACIST_KEY),
                 [this] { return now_; }) {}
  ~HighRiskServiceTest() override {
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  HighRiskRun create(const std::string& run_id = "run-1") { return service_.create({run_id, QUESTION}, REQUESTER); }

  HighRiskRun fill_facts(const std::string& run_id = "run-1", const char* red_flags = "无胸痛，无呼吸困难") {
    std::vector<RequiredFact> facts = service_.get(run_id).required_facts;
    for (RequiredFact& fact : facts) fact.value = fact.fact_id == "medical_red_flags" ? red_flags : "已填写：" + fact.name;
    return service_.replace_facts(run_id, facts, REQUESTER);
  }

  EvidenceCreateRequest evidence_for(const std::string& fact_id) {
    EvidenceCreateRequest request;
    request.fact_id = fact_id;
    request.source_type = EvidenceSourceType::manual;
    request.source_title = "门诊病历";
    request.source_ref = "clinic://record/1";
    request.source_timestamp = now_ - 1h;
    return request;
  }

  EvidenceVerificationRequest verification(VerificationOutcome outcome = VerificationOutcome::verified) {
    return {outcome, "核对原始病历", "Physician", "medical", ""};
  }

  // Facts stated, every fact proven and verified: the case may be reviewed.
  void evidence_ready(const std::string& run_id = "run-1") {
    fill_facts(run_id);
    for (const RequiredFact& fact : service_.get(run_id).required_facts) {
      const EvidenceRecord e = service_.add_evidence(run_id, evidence_for(fact.fact_id), REQUESTER);
      service_.verify_evidence(run_id, e.evidence_id, verification(), PHYSICIAN, PHYSICIAN_KEY);
    }
  }

  PrepareReviewRequest report() {
    PrepareReviewRequest request;
    request.report = "建议在主治医师指导下调整剂量。";
    request.requested_action_type = "share_with_family";
    request.requested_action_payload = nlohmann::json{{"channel", "print"}};
    return request;
  }

  ProfessionalReviewRequest review(ProfessionalReviewDecision decision = ProfessionalReviewDecision::approved) {
    return {"physician", "medical", "用药调整建议", "已核对病历与检查结果。", decision, 60};
  }

  // Reviewed and approved, ready to complete.
  ApprovalRecord approved_case(const std::string& run_id = "run-1") {
    create(run_id);
    evidence_ready(run_id);
    service_.prepare_review(run_id, report(), REQUESTER);
    service_.submit_professional_review(run_id, review(), PHYSICIAN, PHYSICIAN_KEY);
    const ApprovalRecord requested = service_.request_approval(run_id, REQUESTER, 30);
    return service_.decide_approval(run_id, requested.approval_id, {ApprovalDecision::approved, "同意"}, APPROVER,
                                    APPROVER_KEY);
  }

  std::vector<std::string> audit_types(const std::string& run_id = "run-1") {
    std::vector<std::string> types;
    for (const AuditEvent& e : service_.audit(run_id)) types.push_back(e.event_type);
    return types;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  Timestamp now_;
  HighRiskService service_;
};

}  // namespace

TEST_F(HighRiskServiceTest, TakesACaseFromCreationToCompletionAndAuditsEveryStep) {
  const HighRiskRun created = create();
  EXPECT_EQ(created.status, S::MORE_INFORMATION_REQUIRED);
  EXPECT_EQ(created.version, 1);
  ASSERT_EQ(created.required_facts.size(), 4u);
  EXPECT_EQ(fill_facts().status, S::EVIDENCE_REQUIRED);

  const ApprovalRecord approval = [&] {
    for (const RequiredFact& fact : service_.get("run-1").required_facts) {
      const EvidenceRecord e = service_.add_evidence("run-1", evidence_for(fact.fact_id), REQUESTER);
      EXPECT_EQ(e.verification_status, VerificationStatus::pending);
      service_.verify_evidence("run-1", e.evidence_id, verification(), PHYSICIAN, PHYSICIAN_KEY);
    }
    const HighRiskRun verified = service_.get("run-1");
    EXPECT_TRUE(verified.assurance.evidence_complete);
    EXPECT_TRUE(verified.assurance.evidence_current);
    EXPECT_TRUE(verified.assurance.blocking_reasons.empty());
    EXPECT_EQ(service_.prepare_review("run-1", report(), REQUESTER).status, S::READY_FOR_HUMAN_REVIEW);
    service_.submit_professional_review("run-1", review(), PHYSICIAN, PHYSICIAN_KEY);
    EXPECT_TRUE(service_.get("run-1").assurance.professional_review_complete);
    const ApprovalRecord requested = service_.request_approval("run-1", REQUESTER, 30);
    EXPECT_EQ(service_.get("run-1").status, S::APPROVAL_REQUIRED);
    return service_.decide_approval("run-1", requested.approval_id, {ApprovalDecision::approved, "同意"}, APPROVER,
                                    APPROVER_KEY);
  }();
  EXPECT_EQ(approval.status, ApprovalStatus::approved);
  const HighRiskRun completed = service_.complete("run-1", approval.approval_id, REQUESTER);
  EXPECT_EQ(completed.status, S::COMPLETED);
  EXPECT_TRUE(service_.get_approval("run-1", approval.approval_id).consumed_at.has_value());
  EXPECT_EQ(error_code([&] { service_.complete("run-1", approval.approval_id, REQUESTER); }),
            "INVALID_HIGH_RISK_TRANSITION");

  std::vector<std::string> expected = {"high_risk_created", "risk_assessed", "required_facts_evaluated",
                                       "required_facts_updated"};
  for (int i = 0; i < 4; ++i) {
    expected.push_back("evidence_added");
    expected.push_back("evidence_verified");
  }
  for (const char* step : {"review_prepared", "professional_review_submitted", "approval_requested",
                           "approval_decided", "high_risk_completed"}) {
    expected.push_back(step);
  }
  EXPECT_EQ(audit_types(), expected);
  const std::vector<AuditEvent> trail = service_.audit("run-1");
  EXPECT_EQ(trail.front().previous_status, std::nullopt);
  EXPECT_EQ(trail.front().new_status, "DRAFT");
  EXPECT_EQ(trail.back().new_status, "COMPLETED");
  for (const AuditEvent& e : trail) {
    EXPECT_EQ(e.policy_version, "high-risk-assurance-v2");
    EXPECT_EQ(e.metadata->dump().find("已填写"), std::string::npos) << "user text leaked into " << e.event_type;
    EXPECT_EQ(e.metadata->dump().find(PHYSICIAN_KEY), std::string::npos);
  }
}

TEST_F(HighRiskServiceTest, GenericTransitionRefusesInOrderAndAuditsEachRefusal) {
  create();
  const struct {
    const char* actor;
    S target;
    bool facts_filled;
    const char* code;
  } cases[] = {
      {"someone-else", S::ACTION_BLOCKED, false, "HIGH_RISK_ACTOR_NOT_AUTHORIZED"},
      {REQUESTER, S::APPROVED, false, "CRITICAL_FACTS_MISSING"},
      {REQUESTER, S::READY_FOR_HUMAN_REVIEW, false, "CRITICAL_FACTS_MISSING"},
      {REQUESTER, S::CANCELLED, false, "HIGH_RISK_TRANSITION_REQUIRES_DEDICATED_ENDPOINT"},
      {REQUESTER, S::APPROVED, true, "HIGH_RISK_TRANSITION_REQUIRES_DEDICATED_ENDPOINT"},
  };
  std::size_t denied = 0;
  for (const auto& c : cases) {
    if (c.facts_filled && service_.get("run-1").status == S::MORE_INFORMATION_REQUIRED) fill_facts();
    const std::int64_t version = service_.get("run-1").version;
    EXPECT_EQ(error_code([&] { service_.transition("run-1", {c.target, ""}, c.actor); }), c.code);
    EXPECT_EQ(service_.get("run-1").version, version);
    const auto types = audit_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "transition_denied"), static_cast<long>(++denied));
  }
  EXPECT_EQ(service_.transition("run-1", {S::PROFESSIONAL_ESCALATION_REQUIRED, "需要线下会诊"}, REQUESTER).status,
            S::PROFESSIONAL_ESCALATION_REQUIRED);
  EXPECT_EQ(error_code([&] { service_.transition("run-1", {S::PROFESSIONAL_ESCALATION_REQUIRED, ""}, REQUESTER); }),
            "INVALID_HIGH_RISK_TRANSITION");
  // Escalation keeps its status when facts change.
  EXPECT_EQ(fill_facts().status, S::PROFESSIONAL_ESCALATION_REQUIRED);
}

TEST_F(HighRiskServiceTest, FactsMustMatchTheRequiredSetExactly) {
  create();
  std::vector<RequiredFact> facts = service_.get("run-1").required_facts;
  std::vector<RequiredFact> missing(facts.begin(), facts.end() - 1);
  std::vector<RequiredFact> doubled = missing;
  doubled.push_back(facts.front());
  for (const auto& supplied : {missing, doubled}) {
    EXPECT_EQ(error_code([&] { service_.replace_facts("run-1", supplied, REQUESTER); }), "REQUIRED_FACT_SET_INVALID");
  }
  EXPECT_EQ(error_code([&] { service_.replace_facts("run-1", facts, "someone-else"); }),
            "HIGH_RISK_ACTOR_NOT_AUTHORIZED");
  EXPECT_EQ(service_.get("run-1").version, 1);
  // Names come from the server's definitions, never from the request.
  facts.front().name = "伪造名称";
  facts.front().value = "  有值  ";
  const HighRiskRun updated = service_.replace_facts("run-1", facts, REQUESTER);
  EXPECT_NE(updated.required_facts.front().name, "伪造名称");
  EXPECT_EQ(updated.required_facts.front().value, "有值");
  EXPECT_EQ(updated.status, S::MORE_INFORMATION_REQUIRED);
}

TEST_F(HighRiskServiceTest, EvidenceRefusalsComeInOrder) {
  create();
  EXPECT_EQ(error_code([&] { service_.add_evidence("run-1", evidence_for("medical_context"), REQUESTER); }),
            "EVIDENCE_FACT_VALUE_MISSING");
  fill_facts();
  const struct {
    std::function<void(EvidenceCreateRequest&)> change;
    const char* code;
  } cases[] = {
      {[](auto& r) { r.fact_id = "legal_jurisdiction"; }, "EVIDENCE_FACT_UNKNOWN"},
      {[this](auto& r) { r.source_timestamp = now_ + 6min; }, "EVIDENCE_TIMESTAMP_IN_FUTURE"},
      {[this](auto& r) { r.expires_at = now_; }, "EVIDENCE_ALREADY_EXPIRED"},
      {[this](auto& r) {
         r.source_timestamp = now_ + 4min;
         r.expires_at = now_ + 2min;
       },
       "EVIDENCE_EXPIRY_INVALID"},
      {[](auto& r) { r.source_type = EvidenceSourceType::document; }, "EVIDENCE_HASH_REQUIRED"},
  };
  for (const auto& c : cases) {
    EvidenceCreateRequest request = evidence_for("medical_context");
    c.change(request);
    EXPECT_EQ(error_code([&] { service_.add_evidence("run-1", request, REQUESTER); }), c.code);
  }
  EvidenceCreateRequest soon = evidence_for("medical_context");
  soon.source_timestamp = now_ + 4min;
  EXPECT_NO_THROW(service_.add_evidence("run-1", soon, REQUESTER));
  EXPECT_EQ(error_code([&] { service_.add_evidence("run-1", evidence_for("medical_context"), PHYSICIAN); }),
            "HIGH_RISK_ACTOR_NOT_AUTHORIZED");
}

TEST_F(HighRiskServiceTest, VerificationChecksTheReviewerBeforeAnythingElse) {
  create();
  fill_facts();
  const EvidenceRecord e = service_.add_evidence("run-1", evidence_for("medical_context"), REQUESTER);
  const struct {
    std::string run_id;
    std::string actor;
    std::string key;
    std::string evidence_id;
    EvidenceVerificationRequest request;
    const char* code;
  } cases[] = {
      {"no-such-run", PHYSICIAN, "wrong-secret-1", e.evidence_id, verification(), "REVIEWER_NOT_AUTHORIZED"},
      {"no-such-run", PHYSICIAN, PHYSICIAN_KEY, e.evidence_id, verification(), "HIGH_RISK_RUN_NOT_FOUND"},
      {"run-1", REQUESTER, PHYSICIAN_KEY, e.evidence_id, verification(), "REVIEWER_NOT_AUTHORIZED"},
      {"run-1", PHYSICIAN, PHYSICIAN_KEY, "missing", verification(), "EVIDENCE_NOT_FOUND"},
      {"run-1", PHYSICIAN, PHYSICIAN_KEY, e.evidence_id, {VerificationOutcome::verified, "核对", "physician", "legal", ""},
       "REVIEW_DOMAIN_MISMATCH"},
      {"run-1", PHYSICIAN, PHYSICIAN_KEY, e.evidence_id, {VerificationOutcome::verified, "核对", "doctor", "medical", ""},
       "REVIEWER_ROLE_MISMATCH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code([&] { service_.verify_evidence(c.run_id, c.evidence_id, c.request, c.actor, c.key); }), c.code)
        << c.run_id << " " << c.actor;
  }
  // A fact changed after the evidence was given: the evidence no longer binds.
  std::vector<RequiredFact> facts = service_.get("run-1").required_facts;
  facts.front().value = "新的背景";
  const HighRiskRun changed = service_.replace_facts("run-1", facts, REQUESTER);
  EXPECT_EQ(changed.required_facts.front().verification_status, VerificationStatus::unverified);
  EXPECT_NE(std::find(changed.assurance.blocking_reasons.begin(), changed.assurance.blocking_reasons.end(),
                      "缺少证据：" + changed.required_facts.front().name),
            changed.assurance.blocking_reasons.end());
  EXPECT_EQ(error_code([&] {
              service_.verify_evidence("run-1", e.evidence_id, verification(), PHYSICIAN, PHYSICIAN_KEY);
            }),
            "EVIDENCE_BINDING_MISMATCH");
}

TEST_F(HighRiskServiceTest, ReviewerDenialIsAuditedOnlyWhenTheCaseExists) {
  create();
  EXPECT_EQ(error_code([&] { service_.authorize_reviewer_access("run-1", PHYSICIAN, "wrong", "evidence_verification"); }),
            "REVIEWER_NOT_AUTHORIZED");
  EXPECT_EQ(audit_types().back(), "reviewer_authorization_denied");
  EXPECT_EQ(error_code([&] { service_.authorize_reviewer_access("run-2", PHYSICIAN, "wrong", "risk_override"); }),
            "REVIEWER_NOT_AUTHORIZED");
  EXPECT_EQ(error_code([&] { service_.audit("run-2"); }), "HIGH_RISK_RUN_NOT_FOUND");
  EXPECT_NO_THROW(service_.authorize_reviewer_access("run-1", PHYSICIAN, PHYSICIAN_KEY, "evidence_verification"));
}

TEST_F(HighRiskServiceTest, RedFlagAndConflictStopTheReview) {
  create();
  fill_facts("run-1", "无明显胸痛，但有抽搐");
  const EvidenceRecord e = service_.add_evidence("run-1", evidence_for("medical_red_flags"), REQUESTER);
  const HighRiskRun escalated = service_.get("run-1");
  EXPECT_EQ(escalated.status, S::PROFESSIONAL_ESCALATION_REQUIRED);
  EXPECT_TRUE(escalated.assurance.medical_red_flag);

  create("run-2");
  evidence_ready("run-2");
  const EvidenceRecord last = service_.get("run-2").evidence_records.back();
  service_.verify_evidence("run-2", last.evidence_id, verification(VerificationOutcome::conflicting), PHYSICIAN,
                           PHYSICIAN_KEY);
  EXPECT_TRUE(service_.get("run-2").assurance.evidence_conflict);
  EXPECT_EQ(error_code([&] { service_.prepare_review("run-2", report(), REQUESTER); }), "HIGH_RISK_EVIDENCE_CONFLICT");
}

TEST_F(HighRiskServiceTest, ReviewAndApprovalKeepDutiesSeparate) {
  create();
  EXPECT_EQ(error_code([&] { service_.prepare_review("run-1", report(), REQUESTER); }), "HIGH_RISK_REVIEW_NOT_READY");
  evidence_ready();
  service_.prepare_review("run-1", report(), REQUESTER);
  EXPECT_EQ(error_code([&] { service_.assert_model_call_allowed("run-1"); }), "HIGH_RISK_MODEL_CALL_BLOCKED");
  EXPECT_EQ(error_code([&] { service_.submit_professional_review("run-1", review(), PHYSICIAN, "wrong-secret"); }),
            "REVIEWER_NOT_AUTHORIZED");
  EXPECT_EQ(error_code([&] { service_.request_approval("run-1", REQUESTER, 30); }), "PROFESSIONAL_REVIEW_REQUIRED");
  service_.submit_professional_review("run-1", review(), PHYSICIAN, PHYSICIAN_KEY);
  const ApprovalRecord first = service_.request_approval("run-1", REQUESTER, 30);
  EXPECT_EQ(error_code([&] { service_.request_approval("run-1", REQUESTER, 30); }), "APPROVAL_STILL_ACTIVE");
  EXPECT_EQ(error_code([&] { service_.request_approval("run-1", REQUESTER, 24 * 60 + 1); }), "APPROVAL_EXPIRY_INVALID");

  const auto decide = [&](const char* actor, const char* key, ApprovalDecision decision) {
    return error_code(
        [&] { service_.decide_approval("run-1", first.approval_id, {decision, "理由"}, actor, key); });
  };
  EXPECT_EQ(decide(PHYSICIAN, PHYSICIAN_KEY, ApprovalDecision::approved), "SEPARATION_OF_DUTIES_REQUIRED");
  EXPECT_EQ(decide(APPROVER, "wrong-secret", ApprovalDecision::approved), "REVIEWER_NOT_AUTHORIZED");
  const auto types = audit_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "approval_decision_denied"), 2);
  const std::vector<AuditEvent> trail = service_.audit("run-1");
  EXPECT_EQ(trail.back().actor_type, ActorType::user);  // the credential was refused
  EXPECT_EQ(trail.back().metadata->at("reason_code"), "REVIEWER_NOT_AUTHORIZED");
  // The professional reviewer may still reject.
  EXPECT_EQ(decide(PHYSICIAN, PHYSICIAN_KEY, ApprovalDecision::rejected), "no refusal");
  EXPECT_EQ(service_.get("run-1").status, S::REJECTED);
  EXPECT_EQ(decide(APPROVER, APPROVER_KEY, ApprovalDecision::approved), "APPROVAL_ALREADY_DECIDED");
}

TEST_F(HighRiskServiceTest, NoReviewerWhoseApprovingReviewStillBindsMayApprove) {
  struct Decider {
    const char* actor;
    const char* key;
    const char* code;
  };
  const auto submit = [&](const std::string& run_id, const char* actor, const char* key, int minutes) {
    ProfessionalReviewRequest request = review();
    request.expires_in_minutes = minutes;
    service_.submit_professional_review(run_id, request, actor, key);
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> reviews;  // from a prepared report up to the approval request
    std::vector<Decider> deciders;                    // in order; the last one that passes decides
  } cases[] = {
      {"one reviewer",
       [&](const std::string& run) { submit(run, PHYSICIAN, PHYSICIAN_KEY, 60); },
       {{PHYSICIAN, PHYSICIAN_KEY, "SEPARATION_OF_DUTIES_REQUIRED"}, {APPROVER, APPROVER_KEY, "no refusal"}}},
      // The second review of the domain decides it; the first still binds its reviewer.
      {"two reviewers of one domain",
       [&](const std::string& run) {
         submit(run, PHYSICIAN, PHYSICIAN_KEY, 60);
         submit(run, APPROVER, APPROVER_KEY, 60);
       },
       {{PHYSICIAN, PHYSICIAN_KEY, "SEPARATION_OF_DUTIES_REQUIRED"},
        {APPROVER, APPROVER_KEY, "SEPARATION_OF_DUTIES_REQUIRED"},
        {PHARMACIST, PHARMACIST_KEY, "no refusal"}}},
      {"a reviewer whose review expired",
       [&](const std::string& run) {
         submit(run, PHYSICIAN, PHYSICIAN_KEY, 5);
         submit(run, APPROVER, APPROVER_KEY, 60);
         now_ += 6min;
       },
       {{APPROVER, APPROVER_KEY, "SEPARATION_OF_DUTIES_REQUIRED"}, {PHYSICIAN, PHYSICIAN_KEY, "no refusal"}}},
      // A changed fact unbinds the report; the review of the old evidence no longer binds.
      {"a reviewer of the evidence before a fact changed",
       [&](const std::string& run) {
         submit(run, PHYSICIAN, PHYSICIAN_KEY, 60);
         std::vector<RequiredFact> facts = service_.get(run).required_facts;
         facts.front().value = "补充后的背景";
         service_.replace_facts(run, facts, REQUESTER);
         const std::string changed = service_.get(run).required_facts.front().fact_id;
         const EvidenceRecord e = service_.add_evidence(run, evidence_for(changed), REQUESTER);
         service_.verify_evidence(run, e.evidence_id, verification(), PHARMACIST, PHARMACIST_KEY);
         service_.prepare_review(run, report(), REQUESTER);
         submit(run, APPROVER, APPROVER_KEY, 60);
       },
       {{APPROVER, APPROVER_KEY, "SEPARATION_OF_DUTIES_REQUIRED"}, {PHYSICIAN, PHYSICIAN_KEY, "no refusal"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run = "run-" + std::to_string(++n);
    create(run);
    evidence_ready(run);
    service_.prepare_review(run, report(), REQUESTER);
    c.reviews(run);
    const ApprovalRecord requested = service_.request_approval(run, REQUESTER, 30);
    for (const Decider& d : c.deciders) {
      const std::size_t events = service_.audit(run).size();
      EXPECT_EQ(error_code([&] {
                  service_.decide_approval(run, requested.approval_id, {ApprovalDecision::approved, "同意"}, d.actor,
                                           d.key);
                }),
                d.code)
          << c.name << ": " << d.actor;
      const std::vector<AuditEvent> trail = service_.audit(run);
      ASSERT_EQ(trail.size(), events + 1) << c.name << ": " << d.actor;
      if (std::string(d.code) == "no refusal") {
        EXPECT_EQ(trail.back().event_type, "approval_decided") << c.name;
        EXPECT_EQ(service_.get(run).status, S::APPROVED) << c.name;
        EXPECT_EQ(service_.get_approval(run, requested.approval_id).decided_by, d.actor) << c.name;
      } else {
        EXPECT_EQ(trail.back().event_type, "approval_decision_denied") << c.name;
        EXPECT_EQ(trail.back().actor_type, ActorType::reviewer) << c.name;
        EXPECT_EQ(trail.back().actor_id, d.actor) << c.name;
        EXPECT_EQ(trail.back().metadata->at("reason_code"), d.code) << c.name;
        EXPECT_EQ(service_.get(run).status, S::APPROVAL_REQUIRED) << c.name;
        EXPECT_EQ(service_.get_approval(run, requested.approval_id).status, ApprovalStatus::pending) << c.name;
      }
    }
  }
}

TEST_F(HighRiskServiceTest, ExpiryIsFoundWhenApprovingAgainAndAtCompletion) {
  create();
  evidence_ready();
  service_.prepare_review("run-1", report(), REQUESTER);
  service_.submit_professional_review("run-1", review(), PHYSICIAN, PHYSICIAN_KEY);
  const ApprovalRecord first = service_.request_approval("run-1", REQUESTER, 1);
  now_ += 2min;
  const ApprovalRecord second = service_.request_approval("run-1", REQUESTER, 24 * 60);
  EXPECT_EQ(service_.get_approval("run-1", first.approval_id).status, ApprovalStatus::expired);
  EXPECT_EQ(service_.latest_approval("run-1").approval_id, second.approval_id);
  service_.decide_approval("run-1", second.approval_id, {ApprovalDecision::approved, "同意"}, APPROVER, APPROVER_KEY);
  // The professional review lasts 60 minutes; past it, completion needs a new one.
  now_ += 61min;
  EXPECT_EQ(error_code([&] { service_.complete("run-1", second.approval_id, REQUESTER); }),
            "PROFESSIONAL_REVIEW_REQUIRED");
}

TEST_F(HighRiskServiceTest, RevocationAndCancellationReleaseTheApproval) {
  const ApprovalRecord approval = approved_case();
  EXPECT_EQ(error_code([&] { service_.revoke_approval("run-1", approval.approval_id, APPROVER, "撤回"); }),
            "HIGH_RISK_ACTOR_NOT_AUTHORIZED");
  const ApprovalRecord revoked = service_.revoke_approval("run-1", approval.approval_id, REQUESTER, "需要重新评估");
  EXPECT_EQ(revoked.status, ApprovalStatus::revoked);
  EXPECT_EQ(service_.get("run-1").status, S::EVIDENCE_REQUIRED);
  EXPECT_EQ(error_code([&] { service_.revoke_approval("run-1", approval.approval_id, REQUESTER, "再撤"); }),
            "APPROVAL_NOT_REVOCABLE");
  EXPECT_EQ(error_code([&] {
              service_.resolve_cached_approval_decision("run-1", approval.approval_id,
                                                        {ApprovalDecision::approved, "同意"}, APPROVER, APPROVER_KEY,
                                                        approval);
            }),
            "IDEMPOTENT_SECURITY_STATE_CHANGED");
  EXPECT_EQ(service_.cancel("run-1", REQUESTER).status, S::CANCELLED);
  EXPECT_EQ(error_code([&] { service_.cancel("run-1", REQUESTER); }), "INVALID_HIGH_RISK_TRANSITION");
  EXPECT_EQ(error_code([&] { service_.replace_facts("run-1", service_.get("run-1").required_facts, REQUESTER); }),
            "HIGH_RISK_RUN_TERMINAL");
}

TEST_F(HighRiskServiceTest, ApprovalsOfAFinishedCaseCannotBeRevoked) {
  const struct {
    const char* name;
    std::function<ApprovalRecord(const std::string&)> finish;  // answers the approval to revoke
    S status;
  } cases[] = {
      {"consumed by completion",
       [&](const std::string& run) {
         const ApprovalRecord approval = approved_case(run);
         service_.complete(run, approval.approval_id, REQUESTER);
         return approval;
       },
       S::COMPLETED},
      {"pending when the case was blocked",
       [&](const std::string& run) {
         create(run);
         evidence_ready(run);
         service_.prepare_review(run, report(), REQUESTER);
         service_.submit_professional_review(run, review(), PHYSICIAN, PHYSICIAN_KEY);
         const ApprovalRecord requested = service_.request_approval(run, REQUESTER, 30);
         service_.transition(run, {S::ACTION_BLOCKED, "线下处理"}, REQUESTER);
         return requested;
       },
       S::ACTION_BLOCKED},
      {"approved when storing the run failed",
       [&](const std::string& run) {
         const ApprovalRecord approval = approved_case(run);
         service_.block_due_persistence_failure(run);
         return approval;
       },
       S::ACTION_BLOCKED},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string run = "run-" + std::to_string(++n);
    const ApprovalRecord approval = c.finish(run);
    const nlohmann::json before = to_json(service_.get_approval(run, approval.approval_id));
    const std::size_t events = service_.audit(run).size();
    EXPECT_EQ(error_code([&] { service_.revoke_approval(run, approval.approval_id, REQUESTER, "撤回"); }),
              "INVALID_HIGH_RISK_TRANSITION")
        << c.name;
    EXPECT_EQ(to_json(service_.get_approval(run, approval.approval_id)), before) << c.name;
    EXPECT_EQ(service_.get(run).status, c.status) << c.name;
    EXPECT_EQ(service_.audit(run).size(), events) << c.name;
  }
}

TEST_F(HighRiskServiceTest, RecoveryLeavesAConsumedApprovalAsItWasUsed) {
  const ApprovalRecord approval = approved_case();
  service_.complete("run-1", approval.approval_id, REQUESTER);
  const ApprovalRecord used = service_.get_approval("run-1", approval.approval_id);
  EXPECT_EQ(used.status, ApprovalStatus::approved);
  EXPECT_TRUE(used.consumed_at.has_value());
  const std::size_t events = service_.audit("run-1").size();
  now_ += 31min;
  EXPECT_TRUE(service_.recover().empty());
  EXPECT_EQ(to_json(service_.get_approval("run-1", approval.approval_id)), to_json(used));
  EXPECT_EQ(service_.audit("run-1").size(), events);
}

TEST_F(HighRiskServiceTest, ReplayOfADecisionAnswersTheStoredApproval) {
  const ApprovalRecord approval = approved_case();
  const ApprovalRecord replayed = service_.resolve_cached_approval_decision(
      "run-1", approval.approval_id, {ApprovalDecision::approved, "同意"}, APPROVER, APPROVER_KEY, approval);
  EXPECT_EQ(replayed.status, ApprovalStatus::approved);
  EXPECT_EQ(error_code([&] {
              service_.resolve_cached_approval_decision("run-1", approval.approval_id,
                                                        {ApprovalDecision::approved, "另一个理由"}, APPROVER,
                                                        APPROVER_KEY, approval);
            }),
            "IDEMPOTENT_SECURITY_STATE_CHANGED");
}

TEST_F(HighRiskServiceTest, RiskOverrideRecordsItsDirection) {
  create();
  EXPECT_EQ(error_code([&] { service_.override_risk("run-1", {RiskTier::normal, "经复核确认风险较低"}, APPROVER, "x"); }),
            "REVIEWER_NOT_AUTHORIZED");
  service_.override_risk("run-1", {RiskTier::high, "维持原评估等级"}, APPROVER, APPROVER_KEY);
  const HighRiskRun lowered = service_.override_risk("run-1", {RiskTier::normal, "经复核确认风险较低"}, APPROVER, APPROVER_KEY);
  EXPECT_EQ(lowered.risk_assessment.risk_tier, RiskTier::normal);
  EXPECT_EQ(lowered.risk_assessment.original_risk_tier, RiskTier::high);
  std::vector<std::string> codes;
  for (const AuditEvent& e : service_.audit("run-1")) {
    if (e.event_type == "risk_overridden") codes.push_back(e.metadata->at("reason_code"));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"tier_raised", "tier_lowered"}));
  EXPECT_NO_THROW(service_.resolve_cached_risk_override("run-1", {RiskTier::normal, "经复核确认风险较低"}, APPROVER,
                                                        APPROVER_KEY, lowered));
}

TEST_F(HighRiskServiceTest, GatesAllowOnlyWhatTheCaseAllows) {
  EXPECT_NO_THROW(service_.assert_normal_action_allowed("plain-run", "delete", std::nullopt));
  create();
  EXPECT_NO_THROW(service_.assert_model_call_allowed("run-1"));
  for (const char* action : {"advance", "interject", "export", "get"}) {
    EXPECT_NO_THROW(service_.assert_normal_action_allowed("run-1", action, REQUESTER)) << action;
  }
  for (const char* action : {"delete", "cancel", "summarize", "rerun", "retry-turn"}) {
    EXPECT_EQ(error_code([&] { service_.assert_normal_action_allowed("run-1", action, REQUESTER); }),
              "HIGH_RISK_CONTROL_REQUIRED")
        << action;
  }
  const auto types = audit_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "normal_route_denied"), 5);
  service_.transition("run-1", {S::ACTION_BLOCKED, ""}, REQUESTER);
  EXPECT_EQ(error_code([&] { service_.assert_model_call_allowed("run-1"); }), "HIGH_RISK_MODEL_CALL_BLOCKED");
  EXPECT_EQ(error_code([&] { service_.assert_normal_action_allowed("run-1", "advance", REQUESTER); }),
            "HIGH_RISK_CONTROL_REQUIRED");
}

TEST_F(HighRiskServiceTest, BlockingAfterAPersistenceFailureIsFinal) {
  create();
  const HighRiskRun blocked = service_.block_due_persistence_failure("run-1");
  EXPECT_EQ(blocked.status, S::ACTION_BLOCKED);
  const std::size_t events = service_.audit("run-1").size();
  EXPECT_EQ(service_.block_due_persistence_failure("run-1").version, blocked.version);
  EXPECT_EQ(service_.audit("run-1").size(), events);
  EXPECT_FALSE(store_->db().in_transaction());
  EXPECT_EQ(service_.audit("run-1").back().actor_id, "system:persistence");
}

TEST_F(HighRiskServiceTest, RecoveryExpiresStaleApprovalsOnly) {
  const ApprovalRecord approval = approved_case();
  EXPECT_TRUE(service_.recover().empty());
  now_ += 31min;
  const std::vector<std::string> expired = service_.recover();
  EXPECT_EQ(expired, std::vector<std::string>{approval.approval_id});
  EXPECT_EQ(service_.get_approval("run-1", approval.approval_id).status, ApprovalStatus::expired);
  EXPECT_EQ(service_.get("run-1").status, S::APPROVED);  // no case status changes
  EXPECT_EQ(audit_types().back(), "approval_expired");
}

TEST(AuditMetadata, KeepsOnlyWhitelistedPlainValuesAndCutsLongText) {
  const nlohmann::json kept = rows::filter_audit_metadata(
      {{"reason_code", std::string(300, 'x')}, {"question", "用户原文"}, {"version", 3}, {"decision", {{"a", 1}}}});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept["reason_code"].get<std::string>().size(), 256u);
  EXPECT_EQ(kept["version"], 3);
}

TEST_F(HighRiskServiceTest, AChangeRacingAnotherWriterIsRefusedAndLeavesNothingBehind) {
  create();
  fill_facts();
  const std::size_t events = service_.audit("run-1").size();
  // A writer outside the service moves the version between read and store.
  store_->db().exec(
      "CREATE TEMP TRIGGER racing_writer AFTER INSERT ON high_risk_evidence_records BEGIN "
      "UPDATE high_risk_runs SET version = version + 1 WHERE run_id = NEW.run_id; END");
  EXPECT_EQ(error_code([&] { service_.add_evidence("run-1", evidence_for("medical_context"), REQUESTER); }),
            "HIGH_RISK_STATE_CONFLICT");
  store_->db().exec("DROP TRIGGER racing_writer");
  const HighRiskRun after = service_.get("run-1");
  EXPECT_TRUE(after.evidence_records.empty());
  EXPECT_EQ(service_.audit("run-1").size(), events);
  EXPECT_FALSE(store_->db().in_transaction());
}
