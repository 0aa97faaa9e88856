#pragma once

// The single authority over high-risk cases. Every change runs in one
// immediate transaction on the shared connection: read and derive the case,
// check who acts and whether the case allows the step, write, store the case
// under its version, append the audit events, commit. The process runs its
// database work on one thread and no operation here suspends, so the
// transaction is the store's write lock: nothing else can write in between.
// Audited refusals commit their audit event before the refusal is raised.

#include "common/clock.hpp"
#include "risk/high_risk_records.hpp"
#include "risk/reviewer_table.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::store {
class Store;
}

namespace veltrin::risk {

class HighRiskService {
 public:
  using Clock = std::function<Timestamp()>;

  HighRiskService(store::Store& store, ReviewerTable reviewers, Clock clock = utc_now);

  // --- cases, facts, evidence and verification --------------------------------
  HighRiskRun create(const HighRiskCreate& request, const std::string& actor_id);
  HighRiskRun get(const std::string& run_id);
  std::optional<HighRiskRun> find(const std::string& run_id);
  bool has_case(const std::string& run_id);
  EvidenceRecord get_evidence(const std::string& run_id, const std::string& evidence_id);
  ProfessionalReviewRecord get_professional_review(const std::string& run_id, const std::string& review_id);
  EvidenceVerificationRecord get_evidence_verification(const std::string& run_id, const std::string& verification_id);
  std::vector<AuditEvent> audit(const std::string& run_id);
  // The trail as it leaves the service: no actor ids, hashes or metadata.
  nlohmann::json public_audit(const std::string& run_id);
  HighRiskRun transition(const std::string& run_id, const TransitionRequest& request, const std::string& actor_id);
  HighRiskRun replace_facts(const std::string& run_id, const std::vector<RequiredFact>& facts,
                            const std::string& actor_id);
  EvidenceRecord add_evidence(const std::string& run_id, const EvidenceCreateRequest& request,
                              const std::string& actor_id);
  EvidenceVerificationRecord verify_evidence(const std::string& run_id, const std::string& evidence_id,
                                             const EvidenceVerificationRequest& request, const std::string& actor_id,
                                             const std::string& secret);

  // The reviewer check, audited as "reviewer_authorization_denied" on the
  // case (when there is one) before the 403 is raised.
  void authorize_reviewer_access(const std::string& run_id, const std::string& actor_id, const std::string& secret,
                                 const std::string& action_type);

  // --- review, approval, completion and recovery -----------------------------
  HighRiskRun prepare_review(const std::string& run_id, const PrepareReviewRequest& request,
                             const std::string& actor_id);
  ProfessionalReviewRecord submit_professional_review(const std::string& run_id,
                                                      const ProfessionalReviewRequest& request,
                                                      const std::string& actor_id, const std::string& secret);
  ApprovalRecord request_approval(const std::string& run_id, const std::string& actor_id,
                                  std::int64_t lifetime_minutes = 30);
  ApprovalRecord get_approval(const std::string& run_id, const std::string& approval_id);
  ApprovalRecord latest_approval(const std::string& run_id);
  ApprovalRecord decide_approval(const std::string& run_id, const std::string& approval_id,
                                 const ApprovalDecisionRequest& request, const std::string& actor_id,
                                 const std::string& secret);
  ApprovalRecord resolve_cached_approval_decision(const std::string& run_id, const std::string& approval_id,
                                                  const ApprovalDecisionRequest& request,
                                                  const std::string& actor_id, const std::string& secret,
                                                  const ApprovalRecord& cached);
  ApprovalRecord revoke_approval(const std::string& run_id, const std::string& approval_id,
                                 const std::string& actor_id, const std::string& reason);
  HighRiskRun complete(const std::string& run_id, const std::string& approval_id, const std::string& actor_id);
  HighRiskRun cancel(const std::string& run_id, const std::string& actor_id);
  HighRiskRun override_risk(const std::string& run_id, const RiskOverrideRequest& request,
                            const std::string& actor_id, const std::string& secret);
  HighRiskRun resolve_cached_risk_override(const std::string& run_id, const RiskOverrideRequest& request,
                                           const std::string& actor_id, const std::string& secret,
                                           const HighRiskRun& cached);
  HighRiskRun block_due_persistence_failure(const std::string& run_id);

  // Ordinary run operations on a run with a case: the safe reads always, the
  // user's words while the case is in discussion; anything else is refused
  // with "HIGH_RISK_CONTROL_REQUIRED" and audited.
  void assert_normal_action_allowed(const std::string& run_id, const std::string& action,
                                    const std::optional<std::string>& actor_id);
  // Refuses a model call for a run whose case is past discussion.
  void assert_model_call_allowed(const std::string& run_id);

  // Expires every approval whose time has passed; answers their ids.
  std::vector<std::string> recover();

 private:
  Timestamp now() const { return clock_(); }
  void require_reviewer(const std::string& actor_id, const std::string& secret) const;

  store::Store& store_;
  ReviewerTable reviewers_;
  Clock clock_;
};

}  // namespace veltrin::risk
