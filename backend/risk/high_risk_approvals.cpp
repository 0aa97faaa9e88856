// Binding a report, professional reviews, approvals, completion,
// cancellation, the risk override, the fail-closed block, the two gates and
// start-up recovery.

#include "risk/case_view.hpp"
#include "risk/high_risk_policy.hpp"
#include "risk/high_risk_rows.hpp"
#include "risk/high_risk_service.hpp"
#include "risk/service_detail.hpp"

#include "common/hashing.hpp"
#include "common/random.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <chrono>

namespace veltrin::risk {

using namespace detail;
using S = HighRiskRunStatus;

namespace {

bool is_detected(const HighRiskRun& c, const std::string& domain) {
  const auto& domains = c.risk_assessment.detected_domains;
  return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

// Whether the approval still binds exactly what the case asks for.
bool approval_matches_case(const ApprovalRecord& a, const HighRiskRun& c) {
  // These are the fields request_approval copied from the case. If prepare_review has since bound
  // another report or action, a hash differs and the old approval no longer covers the case.
  return constant_time_equals(a.run_id, c.run_id) &&
         constant_time_equals(a.requested_action_payload_hash, c.requested_action_payload_hash.value_or("")) &&
         constant_time_equals(a.decision_report_hash, c.report_hash.value_or("")) &&
         constant_time_equals(a.requested_action_type, c.requested_action_type.value_or(""));
}

// Used for both the denied and the decided audit entries, so a refused attempt and a later success
// of the same decision carry the same hash. The reason text is not part of it.
std::string approval_request_hash(const std::string& approval_id, ApprovalDecision decision) {
  const nlohmann::json value = {{"approval_id", approval_id}, {"decision", std::string(enum_text(decision))}};
  return canonical_hash(value);
}

// Writes only the audit entry; the caller expires the approval row itself. The same status goes in
// as previous and new because expiry does not move the case, and it is optional because recover
// passes on whatever status lookup it gets.
void audit_expired(sqlite::Database& db, const std::string& run_id, std::optional<S> status,
                   const std::string& approval_id, Timestamp expires_at, Timestamp at) {
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "approval_expired",
                      .previous_status = status,
                      .new_status = status,
                      .metadata = {{"approval_id", approval_id}, {"expires_at", rows::time_text(expires_at)}}},
                     at);
}

}  // namespace

// Binds a report and a proposed action to the case by hash and opens it for review. Reading,
// checking and storing share one transaction, so a refusal leaves nothing behind.
HighRiskRun HighRiskService::prepare_review(const std::string& run_id, const PrepareReviewRequest& request,
                                            const std::string& actor_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  // EVIDENCE_REQUIRED is the only way in. A rejected professional review and a revoked approval
  // both send the case back to it, which is how a replacement report gets bound.
  if (c.status != S::EVIDENCE_REQUIRED || missing_critical_count(c) > 0) {
    throw HighRiskError(409, "HIGH_RISK_REVIEW_NOT_READY", "关键事实和证据门禁未满足，不能提交人工复核。");
  }
  require_requester(c.requested_by, actor_id);
  check_evidence_ready(c);

  const std::string report_hash = canonical_hash(nlohmann::json(request.report));
  // The payload must be present, as it is dereferenced here. Only its hash goes onto the case, and
  // that hash is what an approval is later compared with.
  const std::string action_hash = canonical_hash(*request.requested_action_payload);
  c.report_hash = report_hash;
  c.requested_action_type = request.requested_action_type;
  c.requested_action_payload_hash = action_hash;
  HighRiskDecision decision;
  decision.status = DecisionStatus::READY_FOR_HUMAN_REVIEW;
  decision.report = request.report;
  decision.report_hash = report_hash;
  decision.quality_signals = request.quality_signals;
  // Overrides whatever the request claimed: the missing_critical_count test above has already
  // shown that no critical fact lacks a value.
  decision.quality_signals.critical_information_missing = false;
  c.decision = std::move(decision);
  const S previous = c.status;
  c.status = S::READY_FOR_HUMAN_REVIEW;
  rows::store_case(db, c, at);
  const nlohmann::json request_json = {{"report_hash", report_hash}, {"action_hash", action_hash}};
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "review_prepared",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = canonical_hash(request_json),
                      .response_hash = report_hash,
                      .metadata = {{"action_type", request.requested_action_type}, {"version", c.version}}},
                     at);
  // The report hash has just changed, so an assurance worked out earlier refers to the previous
  // report. Deriving again makes the returned case count only reviews bound to the new one.
  derive_assurance(c, at);
  transaction.commit();
  return c;
}

// Records one reviewer's verdict on one domain, bound to the report and evidence as they stand. An
// approval leaves the case status alone; whether all domains are covered is worked out later by
// derive_assurance.
ProfessionalReviewRecord HighRiskService::submit_professional_review(const std::string& run_id,
                                                                     const ProfessionalReviewRequest& request,
                                                                     const std::string& actor_id,
                                                                     const std::string& secret) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  std::optional<HighRiskRun> found = load_case(db, run_id, at);
  // Credentials are checked before a missing case is reported, so a caller who fails them cannot
  // learn whether the run exists.
  require_reviewer(actor_id, secret);
  if (!found) throw_case_missing();
  HighRiskRun& c = *found;
  if (c.status != S::READY_FOR_HUMAN_REVIEW || !c.report_hash) {
    throw HighRiskError(409, "HIGH_RISK_REVIEW_NOT_READY", "必须先形成绑定证据的报告，再提交专业复核。");
  }
  // Compares with the requester of the case, so holding valid reviewer credentials does not let
  // someone review their own report.
  if (constant_time_equals(c.requested_by, actor_id)) {
    throw HighRiskError(403, "SELF_REVIEW_FORBIDDEN", "请求者不能复核自己的高风险报告。");
  }
  if (!is_detected(c, request.domain)) {
    throw HighRiskError(400, "REVIEW_DOMAIN_MISMATCH", "复核领域不在当前风险评估范围内。");
  }
  if (!role_is_allowed(request.domain, request.reviewer_role)) {
    throw HighRiskError(403, "REVIEWER_ROLE_MISMATCH", "该专业角色不能复核当前领域。");
  }
  // The status alone is not enough, because evidence can expire after prepare_review has moved the
  // case on.
  check_evidence_ready(c);

  ProfessionalReviewRecord r;
  r.review_id = random_uuid();
  r.run_id = run_id;
  r.reviewer_id = actor_id;
  r.reviewer_role = request.reviewer_role;
  r.domain = request.domain;
  r.scope = request.scope;
  r.attestation = request.attestation;
  r.decision = request.decision;
  // Both hashes are frozen into the record. New evidence or a new report later gives different
  // hashes, and review_is_bound then ignores this review while its row remains as history.
  r.evidence_snapshot_hash = evidence_snapshot_hash(c.evidence_records);
  r.report_hash = *c.report_hash;
  r.reviewed_at = at;
  // With 60 minutes from 10:00 the review expires at 11:00, and at exactly 11:00 it no longer
  // counts.
  r.expires_at = at + std::chrono::minutes(request.expires_in_minutes);
  rows::insert_review(db, r);

  const S previous = c.status;
  // A rejection returns the case to EVIDENCE_REQUIRED, so prepare_review has to run again before
  // anyone can review or request approval. An escalation moves it to a status that
  // request_approval does not accept.
  if (r.decision == ProfessionalReviewDecision::escalation_required) {
    c.status = S::PROFESSIONAL_ESCALATION_REQUIRED;
  } else if (r.decision == ProfessionalReviewDecision::rejected) {
    c.status = S::EVIDENCE_REQUIRED;
  }
  rows::store_case(db, c, at);
  const nlohmann::json request_json = {{"domain", r.domain},
                                       {"role", r.reviewer_role},
                                       {"decision", std::string(enum_text(r.decision))},
                                       {"report_hash", r.report_hash},
                                       {"evidence_snapshot_hash", r.evidence_snapshot_hash}};
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "professional_review_submitted",
                      .actor_type = ActorType::reviewer,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = canonical_hash(request_json),
                      .metadata = {{"professional_review_id", r.review_id},
                                   {"review_domain", r.domain},
                                   {"reviewer_role", r.reviewer_role},
                                   {"decision", std::string(enum_text(r.decision))},
                                   {"expires_at", rows::time_text(r.expires_at)},
                                   {"version", c.version}}},
                     at);
  transaction.commit();
  return r;
}

// Opens a pending approval for exactly the report and action now on the case. It requires every
// detected domain to be approved by a valid review, and at most one live approval can result from
// it.
ApprovalRecord HighRiskService::request_approval(const std::string& run_id, const std::string& actor_id,
                                                 std::int64_t lifetime_minutes) {
  // Both ends are allowed: 1 and 1440 pass, 0 and 1441 are refused, before any database work
  // starts.
  if (lifetime_minutes < 1 || lifetime_minutes > 24 * 60) {
    throw HighRiskError(400, "APPROVAL_EXPIRY_INVALID", "审批有效期必须在 1 分钟到 24 小时之间。");
  }
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  // APPROVAL_REQUIRED and APPROVED are accepted so that an approval that ran out can be replaced
  // without preparing and reviewing the report again. A live one is still refused further down.
  const bool status_ok = c.status == S::READY_FOR_HUMAN_REVIEW || c.status == S::APPROVAL_REQUIRED ||
                         c.status == S::APPROVED;
  if (!status_ok || !c.report_hash || !c.requested_action_type || !c.requested_action_payload_hash) {
    throw HighRiskError(409, "HIGH_RISK_REVIEW_NOT_READY", "尚无可绑定的人工复核报告和动作草案。");
  }
  require_requester(c.requested_by, actor_id);
  check_professional_review_ready(c);

  // Expiry found here is rolled back with the refusal below and found again later.
  bool still_active = false;
  // With one expired and one live row, the live one causes the refusal. When all are expired,
  // their expiry is committed together with the new approval.
  for (const ApprovalRecord& open : rows::open_approvals(db, run_id)) {
    if (open.expires_at <= at) {
      rows::expire_approval_row(db, open.approval_id, at);
      audit_expired(db, run_id, c.status, open.approval_id, open.expires_at, at);
    } else {
      still_active = true;
    }
  }
  if (still_active) throw HighRiskError(409, "APPROVAL_STILL_ACTIVE", "当前审批仍然有效，不能重复申请。");

  // The action type and both hashes come from the case, not from the caller, so
  // approval_matches_case can later detect any change to them.
  ApprovalRecord a;
  a.approval_id = random_uuid();
  a.run_id = run_id;
  a.requested_action_type = *c.requested_action_type;
  a.requested_action_payload_hash = *c.requested_action_payload_hash;
  a.decision_report_hash = *c.report_hash;
  a.requested_at = at;
  a.requested_by = actor_id;
  a.status = ApprovalStatus::pending;
  a.expires_at = at + std::chrono::minutes(lifetime_minutes);
  rows::insert_approval(db, a);

  const S previous = c.status;
  // A case that was APPROVED steps back here, so complete refuses it until the new approval has
  // been decided.
  c.status = S::APPROVAL_REQUIRED;
  rows::store_case(db, c, at);
  const nlohmann::json request_json = {
      {"run_id", run_id}, {"action_hash", a.requested_action_payload_hash}, {"report_hash", a.decision_report_hash}};
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "approval_requested",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = canonical_hash(request_json),
                      .metadata = {{"approval_id", a.approval_id},
                                   {"action_type", a.requested_action_type},
                                   {"expires_at", rows::time_text(a.expires_at)}}},
                     at);
  transaction.commit();
  return a;
}

ApprovalRecord HighRiskService::get_approval(const std::string& run_id, const std::string& approval_id) {
  if (auto found = rows::read_approval(store_.db(), run_id, approval_id)) return std::move(*found);
  throw HighRiskError(404, "APPROVAL_NOT_FOUND", "审批记录不存在。");
}

ApprovalRecord HighRiskService::latest_approval(const std::string& run_id) {
  // Checked first so that an unknown run and a known run without approvals give different errors.
  if (!rows::case_exists(store_.db(), run_id)) throw_case_missing();
  if (auto found = rows::latest_approval(store_.db(), run_id)) return std::move(*found);
  throw HighRiskError(404, "APPROVAL_NOT_FOUND", "审批记录不存在。");
}

// Decides a pending approval. Most refusals are gathered in `refusal` instead of thrown at once,
// because a throw would roll back the transaction and with it the audit entry that records the
// denied attempt. A missing record, an expired approval and a lost update throw directly.
ApprovalRecord HighRiskService::decide_approval(const std::string& run_id, const std::string& approval_id,
                                                const ApprovalDecisionRequest& request, const std::string& actor_id,
                                                const std::string& secret) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  std::optional<HighRiskRun> c = load_case(db, run_id, at);
  std::optional<HighRiskError> refusal;
  std::optional<ApprovalRecord> approval;
  // The approval is not even read for a caller who fails authentication, and the refusal is the
  // same whether or not the case exists.
  if (!reviewers_.authenticates(actor_id, secret)) {
    refusal = reviewer_refusal();
  } else {
    if (c) approval = rows::read_approval(db, run_id, approval_id);
    if (!c || !approval) throw HighRiskError(404, "APPROVAL_NOT_FOUND", "审批记录不存在。");

    const bool approving = request.decision == ApprovalDecision::approved;
    // The first matching branch wins, so the order sets which error the caller sees and which
    // reason_code is audited.
    if (constant_time_equals(approval->requested_by, actor_id)) {
      refusal.emplace(403, "SELF_APPROVAL_FORBIDDEN", "请求者不能审批自己的高风险请求。");
    } else if (approval->status != ApprovalStatus::pending) {
      refusal.emplace(409, "APPROVAL_ALREADY_DECIDED", "审批已经处理，不能重复决定。");
    } else if (c->status != S::APPROVAL_REQUIRED) {
      refusal.emplace(409, "INVALID_HIGH_RISK_TRANSITION", "当前状态不接受审批决定。");
    } else if (approving && gave_approving_review(*c, actor_id, at)) {
      refusal.emplace(403, "SEPARATION_OF_DUTIES_REQUIRED", "专业复核人与最终审批人必须是不同的授权主体。");
    } else if (approving) {
      // Turns the thrown refusal into a stored one so that it is audited like the others.
      // Rejecting skips this check, so a case whose evidence has lapsed can still be turned down.
      try {
        check_professional_review_ready(*c);
      } catch (const HighRiskError& error) {
        refusal = error;
      }
    }
    if (!refusal && !approval_matches_case(*approval, *c)) {
      refusal.emplace(409, "APPROVAL_BINDING_MISMATCH", "审批绑定内容已变化，必须重新提交。");
    }
    // Reached only when nothing else refused the decision. The expiry is committed before the
    // throw so that it lasts, and the case stays in APPROVAL_REQUIRED, from which request_approval
    // can open a new approval.
    if (!refusal && approval->expires_at <= at) {
      if (approval->status == ApprovalStatus::pending) rows::expire_approval_row(db, approval_id, at);
      audit_expired(db, run_id, c->status, approval_id, approval->expires_at, at);
      transaction.commit();
      throw HighRiskError(409, "APPROVAL_EXPIRED", "审批已过期，请重新提交复核。");
    }
  }

  const std::string request_hash = approval_request_hash(approval_id, request.decision);
  if (refusal) {
    // Without a case there is no status to record, so the refusal goes out unaudited.
    if (c) {
      // The claimed identity was not proven in this case, so the entry names the actor as a user
      // and not as a reviewer.
      const bool credential_refused = refusal->code() == "REVIEWER_NOT_AUTHORIZED";
      rows::append_audit(db,
                         {.run_id = run_id,
                          .event_type = "approval_decision_denied",
                          .actor_type = credential_refused ? ActorType::user : ActorType::reviewer,
                          .actor_id = actor_id,
                          .previous_status = c->status,
                          .new_status = c->status,
                          .request_hash = request_hash,
                          .metadata = {{"approval_id", approval_id},
                                       {"decision", std::string(enum_text(request.decision))},
                                       {"reason_code", refusal->code()}}},
                         at);
    }
    // Has to come before the throw, otherwise the rollback would discard the denial entry.
    transaction.commit();
    throw *refusal;
  }

  const ApprovalStatus decided =
      request.decision == ApprovalDecision::approved ? ApprovalStatus::approved : ApprovalStatus::rejected;
  // Passes pending as the state the row must still have. A false result means the row was not
  // changed, and the throw then undoes the transaction instead of moving the case without a
  // decision behind it.
  if (!rows::decide_approval_row(db, approval_id, ApprovalStatus::pending, decided, at, actor_id, request.reason)) {
    throw HighRiskError(409, "APPROVAL_STATE_CONFLICT", "审批已被其他操作处理。");
  }
  const S previous = c->status;
  c->status = decided == ApprovalStatus::approved ? S::APPROVED : S::REJECTED;
  rows::store_case(db, *c, at);
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "approval_decided",
                      .actor_type = ActorType::reviewer,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c->status,
                      .request_hash = request_hash,
                      .metadata = {{"approval_id", approval_id},
                                   {"decision", std::string(enum_text(request.decision))},
                                   {"version", c->version}}},
                     at);
  // Read back inside the transaction, so the caller gets the row as stored, with the decision
  // fields just written.
  ApprovalRecord stored = *rows::read_approval(db, run_id, approval_id);
  transaction.commit();
  return stored;
}

// Answers a repeated decision request without deciding again. The reviewer is authenticated anew,
// and the answer comes from the current row; the cached record serves only to confirm the approval
// id.
ApprovalRecord HighRiskService::resolve_cached_approval_decision(const std::string& run_id,
                                                                 const std::string& approval_id,
                                                                 const ApprovalDecisionRequest& request,
                                                                 const std::string& actor_id,
                                                                 const std::string& secret,
                                                                 const ApprovalRecord& cached) {
  authorize_reviewer_access(run_id, actor_id, secret, "approval_decision_replay");
  const std::optional<ApprovalRecord> current = rows::read_approval(store_.db(), run_id, approval_id);
  const ApprovalStatus wanted =
      request.decision == ApprovalDecision::approved ? ApprovalStatus::approved : ApprovalStatus::rejected;
  // The row must still show this actor, this outcome and this reason. If the approval was granted
  // and then revoked, its status is no longer approved and the replay is refused instead of
  // returning the old success.
  if (current && current->approval_id == cached.approval_id && current->decided_by &&
      constant_time_equals(*current->decided_by, actor_id) && current->status == wanted &&
      current->decision_reason == request.reason) {
    return *current;
  }
  throw HighRiskError(409, "IDEMPOTENT_SECURITY_STATE_CHANGED", "审批状态已变化，不能重放旧的安全敏感响应。");
}

// Lets the requester withdraw an approval that is pending or granted but not yet used, and sends
// the case back so that a report has to be prepared again.
ApprovalRecord HighRiskService::revoke_approval(const std::string& run_id, const std::string& approval_id,
                                                const std::string& actor_id, const std::string& reason) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  std::optional<HighRiskRun> c = load_case(db, run_id, at);
  std::optional<ApprovalRecord> approval;
  if (c) approval = rows::read_approval(db, run_id, approval_id);
  if (!c || !approval) throw HighRiskError(404, "APPROVAL_NOT_FOUND", "审批记录不存在。");
  if (approval->status != ApprovalStatus::pending && approval->status != ApprovalStatus::approved) {
    throw HighRiskError(409, "APPROVAL_NOT_REVOCABLE", "当前审批状态不能撤销。");
  }
  // A consumed approval completed its case, and a terminal case takes no
  // further change: revoking there would rewrite what the case was decided on.
  if (approval->consumed_at || is_terminal_status(c->status)) {
    throw HighRiskError(409, "INVALID_HIGH_RISK_TRANSITION", "当前高风险状态不允许该操作。");
  }
  require_requester(approval->requested_by, actor_id);
  // Passes the status read above as the expected one, so the update applies only if the approval
  // is still in that state.
  if (!rows::decide_approval_row(db, approval_id, approval->status, ApprovalStatus::revoked, at, actor_id, reason)) {
    throw HighRiskError(409, "APPROVAL_STATE_CONFLICT", "审批已被其他操作处理。");
  }
  const S previous = c->status;
  // In any other status the case row is left unwritten, but the revocation is still audited, with
  // the same status on both sides.
  if (c->status == S::APPROVED || c->status == S::APPROVAL_REQUIRED) {
    c->status = S::EVIDENCE_REQUIRED;
    rows::store_case(db, *c, at);
  }
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "approval_revoked",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c->status,
                      .metadata = {{"approval_id", approval_id}, {"version", c->version}}},
                     at);
  ApprovalRecord stored = *rows::read_approval(db, run_id, approval_id);
  transaction.commit();
  return stored;
}

// Spends the approval and closes the case in one transaction, so a case cannot end up COMPLETED
// with its approval unused, nor the approval spent on a case left open.
HighRiskRun HighRiskService::complete(const std::string& run_id, const std::string& approval_id,
                                      const std::string& actor_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  std::optional<HighRiskRun> c = load_case(db, run_id, at);
  std::optional<ApprovalRecord> approval;
  if (c) approval = rows::read_approval(db, run_id, approval_id);
  if (!c || !approval) throw HighRiskError(404, "APPROVAL_NOT_FOUND", "审批记录不存在。");
  if (c->status != S::APPROVED) {
    throw HighRiskError(409, "INVALID_HIGH_RISK_TRANSITION", "只有已批准且内容未变化的报告才能完成。");
  }
  require_requester(approval->requested_by, actor_id);
  // Repeated here because evidence and reviews have their own expiry times and may have lapsed
  // since the approval was given.
  check_professional_review_ready(*c);
  if (approval->status != ApprovalStatus::approved || approval->consumed_at) {
    throw HighRiskError(409, "APPROVAL_ALREADY_CONSUMED", "审批不可重复使用。");
  }
  // Expiry is the one refusal that is committed first. The case remains APPROVED, a status from
  // which request_approval can replace the approval.
  if (approval->expires_at <= at) {
    rows::expire_approval_row(db, approval_id, at);
    audit_expired(db, run_id, c->status, approval_id, approval->expires_at, at);
    transaction.commit();
    throw HighRiskError(409, "APPROVAL_EXPIRED", "审批已过期，不能完成；请重新申请审批。");
  }
  // Also stops an approval that belongs to this run but was granted for an earlier report or
  // action.
  if (!approval_matches_case(*approval, *c)) {
    throw HighRiskError(409, "APPROVAL_BINDING_MISMATCH", "审批绑定内容已变化。");
  }
  // Makes the approval single use: if the row can no longer be consumed, the call fails before the
  // case is changed.
  if (!rows::consume_approval_row(db, approval_id, at)) {
    throw HighRiskError(409, "APPROVAL_ALREADY_CONSUMED", "审批不可重复使用。");
  }
  const S previous = c->status;
  c->status = S::COMPLETED;
  rows::store_case(db, *c, at);
  const nlohmann::json request_json = {{"approval_id", approval_id}, {"run_id", run_id}};
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "high_risk_completed",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c->status,
                      .request_hash = canonical_hash(request_json),
                      .metadata = {{"approval_id", approval_id}, {"version", c->version}}},
                     at);
  transaction.commit();
  // The move is spelled out because `*c` is not itself a local variable and would otherwise be
  // copied.
  return std::move(*c);
}

// Closes the case for its requester. can_transition alone decides which statuses allow it.
HighRiskRun HighRiskService::cancel(const std::string& run_id, const std::string& actor_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  require_requester(c.requested_by, actor_id);
  if (!can_transition(c.status, S::CANCELLED)) {
    throw HighRiskError(409, "INVALID_HIGH_RISK_TRANSITION", "当前高风险状态不能取消。");
  }
  // Done in the same transaction as the status change, so no open approval outlives the cancelled
  // case. The count is passed on to the audit of the revocations.
  const int revoked = rows::revoke_open_approvals(db, run_id, actor_id, "high-risk run cancelled", at);
  const S previous = c.status;
  c.status = S::CANCELLED;
  rows::store_case(db, c, at);
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "high_risk_cancelled",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .metadata = {{"version", c.version}}},
                     at);
  audit_approvals_revoked(db, c, actor_id, "high_risk_run_cancelled", revoked, at);
  transaction.commit();
  return c;
}

// Changes only the tier and the override fields; the case status stays as it is, so an override
// does not by itself pass a gate that tests the status.
HighRiskRun HighRiskService::override_risk(const std::string& run_id, const RiskOverrideRequest& request,
                                           const std::string& actor_id, const std::string& secret) {
  require_reviewer(actor_id, secret);
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  if (is_terminal_status(c.status)) {
    throw HighRiskError(409, "HIGH_RISK_RUN_TERMINAL", "终态高风险记录不能覆盖风险等级。");
  }
  // Must be read before the next line overwrites it, as the audit reason compares the new tier
  // with it.
  const RiskTier previous_tier = c.risk_assessment.risk_tier;
  c.risk_assessment.risk_tier = request.risk_tier;
  c.risk_assessment.manually_overridden = true;
  c.risk_assessment.override_actor_id = actor_id;
  c.risk_assessment.override_reason = request.reason;
  rows::store_case(db, c, at);
  // Compares with the tier in force, not the original one. A case classified high, raised to
  // critical and then set to high again is recorded as tier_lowered.
  const char* reason_code = risk_order(request.risk_tier) < risk_order(previous_tier) ? "tier_lowered" : "tier_raised";
  rows::append_audit(
      db,
      {.run_id = run_id,
       .event_type = "risk_overridden",
       .actor_type = ActorType::reviewer,
       .actor_id = actor_id,
       .previous_status = c.status,
       .new_status = c.status,
       .request_hash = canonical_hash(to_json(request)),
       .metadata = {{"risk_tier", std::string(enum_text(request.risk_tier))},
                    {"original_risk_tier", std::string(enum_text(c.risk_assessment.original_risk_tier))},
                    {"reason_code", reason_code},
                    {"version", c.version}}},
      at);
  transaction.commit();
  return c;
}

// The cached case is left unnamed because it is never consulted: the answer is the case as it
// reads now, and only if the same actor, tier and reason are still in force. A later override by
// someone else makes the replay fail.
HighRiskRun HighRiskService::resolve_cached_risk_override(const std::string& run_id,
                                                          const RiskOverrideRequest& request,
                                                          const std::string& actor_id, const std::string& secret,
                                                          const HighRiskRun&) {
  authorize_reviewer_access(run_id, actor_id, secret, "risk_override_replay");
  HighRiskRun c = get(run_id);
  const RiskAssessment& a = c.risk_assessment;
  if (a.manually_overridden && a.override_actor_id && constant_time_equals(*a.override_actor_id, actor_id) &&
      a.risk_tier == request.risk_tier && a.override_reason == request.reason) {
    return c;
  }
  throw HighRiskError(409, "IDEMPOTENT_SECURITY_STATE_CHANGED", "风险覆盖状态已变化，不能重放旧的安全敏感响应。");
}

// Stops the case when the normal run could not be persisted. There is no requester or reviewer
// check, and the audit entry names the system as actor.
HighRiskRun HighRiskService::block_due_persistence_failure(const std::string& run_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  // A case already in a terminal status keeps it and is returned as it is, so calling this again
  // on a closed case writes nothing.
  if (is_terminal_status(c.status)) {
    transaction.commit();
    return c;
  }
  const S previous = c.status;
  c.status = S::ACTION_BLOCKED;
  rows::store_case(db, c, at);
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "persistence_failure_blocked",
                      .actor_type = ActorType::system,
                      .actor_id = std::string("system:persistence"),
                      .previous_status = previous,
                      .new_status = c.status,
                      .metadata = {{"reason_code", "normal_run_persistence_failed"}, {"version", c.version}}},
                     at);
  transaction.commit();
  return c;
}

// Gate for the ordinary run routes. A run without a high-risk case passes freely; one with a case
// passes for safe actions, and for advancing or interjecting while it is still in a discussion
// status.
void HighRiskService::assert_normal_action_allowed(const std::string& run_id, const std::string& action,
                                                   const std::optional<std::string>& actor_id) {
  sqlite::Database& db = store_.db();
  const std::optional<S> status = rows::read_case_status(db, run_id);
  if (!status || is_safe_normal_action(action)) return;
  if ((action == "advance" || action == "interject") && is_discussion_status(*status)) return;

  const Timestamp at = now();
  sqlite::Transaction transaction(db);
  // Read again inside the transaction so that the audit entry carries the status at the time of
  // writing. If the case is gone by then nothing is audited, but the action is still refused.
  if (const std::optional<S> current = rows::read_case_status(db, run_id)) {
    const nlohmann::json request_json = {{"action", action}};
    rows::append_audit(db,
                       {.run_id = run_id,
                        .event_type = "normal_route_denied",
                        .actor_type = ActorType::user,
                        .actor_id = actor_id,
                        .previous_status = *current,
                        .new_status = *current,
                        .request_hash = canonical_hash(request_json),
                        .metadata = {{"reason_code", "high_risk_control_required"}}},
                       at);
  }
  // Committed before the throw, otherwise the record of the denied action would be rolled back.
  transaction.commit();
  throw HighRiskError(409, "HIGH_RISK_CONTROL_REQUIRED", "该运行受高风险状态机控制，普通操作入口已被阻止。");
}

// Runs without a case may call the model freely. Unlike the action gate, a refusal here writes no
// audit entry.
void HighRiskService::assert_model_call_allowed(const std::string& run_id) {
  const std::optional<S> status = rows::read_case_status(store_.db(), run_id);
  if (status && !is_discussion_status(*status)) {
    throw HighRiskError(409, "HIGH_RISK_MODEL_CALL_BLOCKED", "当前高风险状态禁止继续调用模型。");
  }
}

// Expires approvals that ran out while nobody acted on them and returns their ids. Case statuses
// are not touched: a case left in APPROVED or APPROVAL_REQUIRED can get a new approval through
// request_approval.
std::vector<std::string> HighRiskService::recover() {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  std::vector<std::string> expired;
  for (const ApprovalRecord& approval : rows::stale_approvals(db, at)) {
    // A row that was not changed is skipped, so the audit entries and the returned ids cover only
    // the approvals expired by this call.
    if (!rows::expire_approval_row(db, approval.approval_id, at)) continue;
    audit_expired(db, approval.run_id, rows::read_case_status(db, approval.run_id), approval.approval_id, at, at);
    expired.push_back(approval.approval_id);
  }
  transaction.commit();
  return expired;
}

}  // namespace veltrin::risk
