// Creating cases, reading them, the generic transition, the facts, evidence
// and its verification.

#include "risk/case_view.hpp"
#include "risk/classifier.hpp"
#include "risk/high_risk_policy.hpp"
#include "risk/high_risk_rows.hpp"
#include "risk/high_risk_service.hpp"
#include "risk/required_facts.hpp"
#include "risk/service_detail.hpp"

#include "common/hashing.hpp"
#include "common/json_record_reader.hpp"
#include "common/random.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace veltrin::risk {

namespace detail {

// Shared by require_case, verify_evidence and the two audit readers, so an unknown run gives the
// same 404 code on each of those paths.
void throw_case_missing() { throw HighRiskError(404, "HIGH_RISK_RUN_NOT_FOUND", "高风险运行记录不存在。"); }

// Reads the row and then lets derive_case update the copy as of now, so callers work with the
// derived case and not the raw row. An unknown run comes back as an empty optional and no error,
// which lets verify_evidence check credentials before it reveals that the run is absent.
std::optional<HighRiskRun> load_case(sqlite::Database& db, const std::string& run_id, Timestamp now) {
  std::optional<HighRiskRun> found = rows::read_case(db, run_id);
  if (found) derive_case(db, *found, now);
  return found;
}

// Throwing form of load_case. The dereference after the check relies on throw_case_missing not
// returning.
HighRiskRun require_case(sqlite::Database& db, const std::string& run_id, Timestamp now) {
  std::optional<HighRiskRun> found = load_case(db, run_id, now);
  if (!found) throw_case_missing();
  return std::move(*found);
}

// Guards the requester-only operations replace_facts and add_evidence. transition makes the same
// comparison inline because it has to record the refusal before throwing.
void require_requester(const std::string& requested_by, const std::string& actor_id) {
  if (!constant_time_equals(requested_by, actor_id)) {
    throw HighRiskError(403, "HIGH_RISK_ACTOR_NOT_AUTHORIZED", "只有该记录的原始请求者可以执行此操作。");
  }
}

// Builds the error without throwing it, so both credential checks raise an identical refusal. The
// caller cannot tell from it whether the actor id or the secret was at fault.
HighRiskError reviewer_refusal() {
  return HighRiskError(403, "REVIEWER_NOT_AUTHORIZED", "当前主体无权执行高风险审批操作。");
}

// Writes one event that carries the number of revoked approvals, or nothing when the count is
// zero. Previous and new status are both the current one, because the status change itself is
// logged by the caller's own event; call this after c.status has its final value.
void audit_approvals_revoked(sqlite::Database& db, const HighRiskRun& c, const std::string& actor_id,
                             const std::string& reason_code, int revoked, Timestamp at) {
  if (revoked <= 0) return;
  rows::append_audit(db,
                     {.run_id = c.run_id,
                      .event_type = "approval_revoked",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = c.status,
                      .new_status = c.status,
                      .metadata = {{"reason_code", reason_code},
                                   {"approval_count", revoked},
                                   {"version", c.version}}},
                     at);
}

}  // namespace detail

using namespace detail;
using S = HighRiskRunStatus;

namespace {

// Targets that transition refuses while critical facts are missing. EVIDENCE_REQUIRED is among
// them, so a case cannot be moved on to evidence collection with open facts.
bool critical_target(S target) {
  return target == S::APPROVED || target == S::COMPLETED || target == S::APPROVAL_REQUIRED ||
         target == S::EVIDENCE_REQUIRED || target == S::READY_FOR_HUMAN_REVIEW;
}

// Drops the decision together with the action type, payload hash and report hash, so no part of an
// old decision outlives the rest. It changes only the object in memory; the caller must still run
// store_case.
void clear_binding(HighRiskRun& c) {
  c.decision.reset();
  c.requested_action_type.reset();
  c.requested_action_payload_hash.reset();
  c.report_hash.reset();
}

// Exact string match against the domains found by the risk assessment, used to keep evidence and
// its verification inside those domains.
bool is_detected(const HighRiskRun& c, const std::string& domain) {
  const auto& domains = c.risk_assessment.detected_domains;
  return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

}  // namespace

HighRiskService::HighRiskService(store::Store& store, ReviewerTable reviewers, Clock clock)
    : store_(store), reviewers_(std::move(reviewers)), clock_(std::move(clock)) {}

// Refuses by throwing and leaves no audit event. authorize_reviewer_access is the variant that
// records a failed attempt.
void HighRiskService::require_reviewer(const std::string& actor_id, const std::string& secret) const {
  if (!reviewers_.authenticates(actor_id, secret)) throw reviewer_refusal();
}

// Assesses the question, derives the facts to be answered from that assessment, and stores the
// case at version 1. The three audit events describe the path from DRAFT through
// RISK_ASSESSMENT_REQUIRED to the starting status, although only the last of these is written to
// the case row.
HighRiskRun HighRiskService::create(const HighRiskCreate& request, const std::string& actor_id) {
  const Timestamp at = now();
  HighRiskRun c;
  c.run_id = request.run_id;
  c.risk_assessment = assess_risk(request.question, request.run_id, at);
  c.required_facts = required_facts_for(c.risk_assessment);
  // With no facts to answer, the case can go straight to collecting evidence. Otherwise it waits
  // for the requester, since nothing has been filled in yet.
  c.status = c.required_facts.empty() ? S::EVIDENCE_REQUIRED : S::MORE_INFORMATION_REQUIRED;
  c.version = 1;
  c.requested_by = actor_id;
  c.created_at = at;
  c.updated_at = at;

  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  // The check sits in the same transaction as the insert, so a second create for the same run id
  // ends in a 409 and leaves the existing case as it was.
  if (rows::case_exists(db, c.run_id)) {
    throw HighRiskError(409, "HIGH_RISK_RUN_EXISTS", "该运行已启用高风险决策支持。");
  }
  rows::insert_case(db, c);
  // The audit row gets a hash of the request, so the question text itself is not copied into the
  // audit trail.
  const nlohmann::json request_json = {{"run_id", request.run_id}, {"question", request.question}};
  rows::append_audit(db,
                     {.run_id = c.run_id,
                      .event_type = "high_risk_created",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .new_status = S::DRAFT,
                      .request_hash = canonical_hash(request_json)},
                     at);
  rows::append_audit(db,
                     {.run_id = c.run_id,
                      .event_type = "risk_assessed",
                      .previous_status = S::DRAFT,
                      .new_status = S::RISK_ASSESSMENT_REQUIRED,
                      .metadata = {{"risk_tier", std::string(enum_text(c.risk_assessment.risk_tier))},
                                   {"domain_count", c.risk_assessment.detected_domains.size()}}},
                     at);
  // Both counts use the size of the fact list because no fact has a value at creation: four
  // required facts are logged as four facts and four missing.
  rows::append_audit(db,
                     {.run_id = c.run_id,
                      .event_type = "required_facts_evaluated",
                      .previous_status = S::RISK_ASSESSMENT_REQUIRED,
                      .new_status = c.status,
                      .metadata = {{"fact_count", c.required_facts.size()},
                                   {"missing_critical_count", c.required_facts.size()}}},
                     at);
  // Runs after the insert so that the returned case has been through the same derivation as one
  // loaded later by get.
  derive_case(db, c, at);
  transaction.commit();
  return c;
}

// An unknown run yields an empty optional here, where get throws the 404.
std::optional<HighRiskRun> HighRiskService::find(const std::string& run_id) {
  return load_case(store_.db(), run_id, now());
}

HighRiskRun HighRiskService::get(const std::string& run_id) { return require_case(store_.db(), run_id, now()); }

bool HighRiskService::has_case(const std::string& run_id) { return rows::case_exists(store_.db(), run_id); }

// Goes through get, so an unknown run is reported as a missing case before the evidence id is
// looked at, and the record returned comes from the derived case.
EvidenceRecord HighRiskService::get_evidence(const std::string& run_id, const std::string& evidence_id) {
  const HighRiskRun c = get(run_id);
  for (const EvidenceRecord& e : c.evidence_records) {
    if (e.evidence_id == evidence_id) return e;
  }
  throw HighRiskError(404, "EVIDENCE_NOT_FOUND", "证据记录不存在。");
}

// Reads the reviews without loading the case first, so a wrong run id is reported as a missing
// review and not as a missing run.
ProfessionalReviewRecord HighRiskService::get_professional_review(const std::string& run_id,
                                                                  const std::string& review_id) {
  for (const ProfessionalReviewRecord& r : rows::read_reviews(store_.db(), run_id)) {
    if (r.review_id == review_id) return r;
  }
  throw HighRiskError(404, "PROFESSIONAL_REVIEW_NOT_FOUND", "专业复核记录不存在。");
}

EvidenceVerificationRecord HighRiskService::get_evidence_verification(const std::string& run_id,
                                                                      const std::string& verification_id) {
  if (auto found = rows::read_verification(store_.db(), run_id, verification_id)) return std::move(*found);
  throw HighRiskError(404, "EVIDENCE_VERIFICATION_NOT_FOUND", "证据核验记录不存在。");
}

// The existence check separates an unknown run, which is a 404, from a case whose event list is
// merely short or empty.
std::vector<AuditEvent> HighRiskService::audit(const std::string& run_id) {
  if (!rows::case_exists(store_.db(), run_id)) throw_case_missing();
  return rows::read_audit(store_.db(), run_id);
}

nlohmann::json HighRiskService::public_audit(const std::string& run_id) {
  if (!rows::case_exists(store_.db(), run_id)) throw_case_missing();
  return rows::read_public_audit(store_.db(), run_id);
}

// Valid credentials return at once, before a transaction is opened. A failed attempt is written to
// the audit trail and then refused. For an unknown run there is no case to log against, yet the
// refusal is the same, so the answer does not reveal whether the run exists.
void HighRiskService::authorize_reviewer_access(const std::string& run_id, const std::string& actor_id,
                                                const std::string& secret, const std::string& action_type) {
  if (reviewers_.authenticates(actor_id, secret)) return;
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  if (const auto status = rows::read_case_status(db, run_id)) {
    const nlohmann::json request_json = {{"action_type", action_type}};
    rows::append_audit(db,
                       {.run_id = run_id,
                        .event_type = "reviewer_authorization_denied",
                        .actor_type = ActorType::user,
                        .actor_id = actor_id,
                        .previous_status = *status,
                        .new_status = *status,
                        .request_hash = canonical_hash(request_json),
                        .metadata = {{"action_type", action_type}, {"reason_code", "REVIEWER_NOT_AUTHORIZED"}}},
                       at);
  }
  // The commit has to come before the throw, otherwise the record of the denied attempt would be
  // lost with the transaction.
  transaction.commit();
  throw reviewer_refusal();
}

// Moves a case to a status that may be set directly. A refusal is kept in a variable and not
// thrown on the spot, so that it can be audited and committed first. An unknown run is the
// exception: require_case throws before anything is logged.
HighRiskRun HighRiskService::transition(const std::string& run_id, const TransitionRequest& request,
                                        const std::string& actor_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  // Counted before the checks because the denial event reports the number even when the refusal
  // has another cause.
  const std::size_t missing = missing_critical_count(c);

  std::optional<HighRiskError> refusal;
  // The first matching check decides the error. Someone other than the requester gets the 403 even
  // if facts are missing too, and a request for APPROVED with two facts missing gets
  // CRITICAL_FACTS_MISSING before the question of a dedicated endpoint comes up.
  if (!constant_time_equals(c.requested_by, actor_id)) {
    refusal.emplace(403, "HIGH_RISK_ACTOR_NOT_AUTHORIZED", "只有该记录的原始请求者可以执行此操作。");
  } else if (critical_target(request.target_status) && missing > 0) {
    refusal.emplace(409, "CRITICAL_FACTS_MISSING", "关键事实不完整，不能继续形成或审批结论。");
  } else if (!is_generic_transition_target(request.target_status)) {
    refusal.emplace(409, "HIGH_RISK_TRANSITION_REQUIRES_DEDICATED_ENDPOINT", "该高风险状态只能由对应的服务端门禁操作产生。");
  } else if (!can_transition(c.status, request.target_status)) {
    refusal.emplace(409, "INVALID_HIGH_RISK_TRANSITION", "当前高风险状态不允许该操作。");
  }
  // Computed ahead of the branch because both the denied and the successful event carry it.
  const std::string request_hash = canonical_hash(to_json(request));
  if (refusal) {
    rows::append_audit(db,
                       {.run_id = run_id,
                        .event_type = "transition_denied",
                        .actor_type = ActorType::user,
                        .actor_id = actor_id,
                        .previous_status = c.status,
                        .new_status = c.status,
                        .request_hash = request_hash,
                        .metadata = {{"reason_code", refusal->code()}, {"missing_critical_count", missing}}},
                       at);
    // Commits only the denial event; the case row has not been touched at this point. Throwing
    // first would discard the event.
    transaction.commit();
    throw *refusal;
  }
  // Saved before the overwrite, since the audit event needs both ends of the transition.
  const S previous = c.status;
  c.status = request.target_status;
  rows::store_case(db, c, at);
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "status_transitioned",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = request_hash,
                      .metadata = {{"version", c.version}}},
                     at);
  transaction.commit();
  return c;
}

// Replaces the answers to all required facts in one call. Only the values come from the caller;
// which facts exist and how they are described stays as stored. Changed facts take away the ground
// for earlier decisions, so the binding is cleared and open approvals are revoked in the same
// transaction.
HighRiskRun HighRiskService::replace_facts(const std::string& run_id, const std::vector<RequiredFact>& facts,
                                           const std::string& actor_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  if (is_terminal_status(c.status)) {
    throw HighRiskError(409, "HIGH_RISK_RUN_TERMINAL", "终态高风险记录不能修改关键事实。");
  }
  require_requester(c.requested_by, actor_id);

  std::set<std::string> expected;
  for (const RequiredFact& fact : c.required_facts) expected.insert(fact.fact_id);
  std::set<std::string> supplied;
  bool duplicate = false;
  // The insert stands to the left of the || so that it runs for each fact, even after a duplicate
  // has been seen.
  for (const RequiredFact& fact : facts) duplicate = !supplied.insert(fact.fact_id).second || duplicate;
  // The caller must send each required id exactly once. With a and b required, sending only a,
  // sending a and c, or sending a, b and b are all refused, so a partial update is not possible.
  if (duplicate || supplied != expected || facts.size() != expected.size()) {
    throw HighRiskError(400, "REQUIRED_FACT_SET_INVALID", "关键事实集合必须与服务端要求完全一致。");
  }

  std::vector<RequiredFact> updated;
  // Iterating over the stored definitions keeps their order, whatever order the caller used.
  for (const RequiredFact& definition : c.required_facts) {
    // Always finds a match because the id sets were proved equal above. Relaxing that check would
    // make the dereference below invalid.
    const auto supplied_fact = std::find_if(facts.begin(), facts.end(),
                                            [&](const RequiredFact& f) { return f.fact_id == definition.fact_id; });
    RequiredFact fact;
    fact.fact_id = definition.fact_id;
    fact.name = definition.name;
    fact.description = definition.description;
    fact.required = definition.required;
    fact.materiality = definition.materiality;
    if (supplied_fact->value) {
      // A value of only blanks trims to nothing and leaves the fact unset with source unknown, so
      // it cannot pass for an answer. The trimmed view points into the caller's string, hence the
      // copy into fact.value.
      const std::string_view trimmed = trim_unicode(*supplied_fact->value);
      if (!trimmed.empty()) fact.value = std::string(trimmed);
    }
    fact.source = fact.value ? FactSource::user : FactSource::unknown;
    // Each replacement resets verification, even for a fact whose value was sent unchanged.
    fact.verified = false;
    fact.verification_status = VerificationStatus::unverified;
    updated.push_back(std::move(fact));
  }
  const S previous = c.status;
  c.required_facts = std::move(updated);
  // Must follow the assignment above so that it counts the new answers and not the old ones.
  const std::size_t missing = missing_critical_count(c);
  // An escalated case stays escalated whatever the new answers are. Otherwise one missing critical
  // fact leads to MORE_INFORMATION_REQUIRED and none to EVIDENCE_REQUIRED, even if the case had
  // already moved further.
  if (previous != S::PROFESSIONAL_ESCALATION_REQUIRED) {
    c.status = missing > 0 ? S::MORE_INFORMATION_REQUIRED : S::EVIDENCE_REQUIRED;
  }
  clear_binding(c);
  const int revoked = rows::revoke_open_approvals(db, run_id, actor_id, "critical facts changed", at);

  // Hashes the merged list, after trimming and with the stored definitions, not the list as it was
  // sent.
  const std::string request_hash = canonical_hash(list_json(c.required_facts));
  rows::store_case(db, c, at);
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "required_facts_updated",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = request_hash,
                      .metadata = {{"fact_count", c.required_facts.size()},
                                   {"missing_critical_count", missing},
                                   {"version", c.version}}},
                     at);
  audit_approvals_revoked(db, c, actor_id, "critical_facts_changed", revoked, at);
  // The case was derived when loaded, but its facts and status have changed since, so the returned
  // copy is derived again.
  derive_case(db, c, at);
  transaction.commit();
  return c;
}

// Attaches evidence to one answered fact. All checks run before the first write. Accepted evidence
// invalidates the current decision and open approvals, because they were formed without it.
EvidenceRecord HighRiskService::add_evidence(const std::string& run_id, const EvidenceCreateRequest& request,
                                             const std::string& actor_id) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  HighRiskRun c = require_case(db, run_id, at);
  require_requester(c.requested_by, actor_id);
  if (is_terminal_status(c.status)) {
    throw HighRiskError(409, "HIGH_RISK_RUN_TERMINAL", "终态高风险记录不能追加证据。");
  }
  const auto fact = std::find_if(c.required_facts.begin(), c.required_facts.end(),
                                 [&](const RequiredFact& f) { return f.fact_id == request.fact_id; });
  if (fact == c.required_facts.end()) {
    throw HighRiskError(400, "EVIDENCE_FACT_UNKNOWN", "证据必须绑定当前服务端要求的关键事实。");
  }
  // The evidence is tied to a hash of the fact's value, so there must be a value to hash.
  if (!fact->value) throw HighRiskError(409, "EVIDENCE_FACT_VALUE_MISSING", "请先填写关键事实，再为该值提交证据。");
  // A fact id with no domain of its own falls back to general_high_risk, which must then itself be
  // among the detected domains.
  const std::string domain(domain_for_fact_id(request.fact_id).value_or("general_high_risk"));
  if (!is_detected(c, domain)) {
    throw HighRiskError(400, "EVIDENCE_DOMAIN_MISMATCH", "证据领域与当前高风险评估不匹配。");
  }
  // Tolerates a source time up to five minutes ahead: at 12:00, evidence stamped 12:05 passes and
  // 12:06 is refused.
  if (request.source_timestamp > at + std::chrono::minutes(5)) {
    throw HighRiskError(400, "EVIDENCE_TIMESTAMP_IN_FUTURE", "证据时间不能晚于当前时间。");
  }
  // The bound is inclusive, so evidence expiring at exactly the current moment already counts as
  // expired.
  if (request.expires_at && *request.expires_at <= at) {
    throw HighRiskError(400, "EVIDENCE_ALREADY_EXPIRED", "不能提交已经过期的证据。");
  }
  // Still needed after the previous check because the source time may lie slightly ahead. At
  // 12:00, evidence stamped 12:04 that expires at 12:03 has not expired yet, but its validity
  // would end before it began.
  if (request.expires_at && *request.expires_at <= request.source_timestamp) {
    throw HighRiskError(400, "EVIDENCE_EXPIRY_INVALID", "证据有效期必须晚于证据时间。");
  }
  if (request.source_type != EvidenceSourceType::manual && !request.content_sha256) {
    throw HighRiskError(400, "EVIDENCE_HASH_REQUIRED", "文档或工具证据必须提供内容 SHA-256。");
  }

  EvidenceRecord e;
  e.evidence_id = random_uuid();
  e.run_id = run_id;
  e.fact_id = request.fact_id;
  // Fixes which answer the evidence supports. verify_evidence compares this hash with the current
  // value and refuses once the fact has changed.
  e.fact_value_hash = fact_value_hash(*fact->value);
  e.domain = domain;
  e.source_type = request.source_type;
  e.source_title = request.source_title;
  e.source_ref = request.source_ref;
  e.source_version = request.source_version;
  e.source_timestamp = request.source_timestamp;
  e.expires_at = request.expires_at;
  e.content_sha256 = request.content_sha256;
  e.submitted_by = actor_id;
  e.submitted_at = at;
  rows::insert_evidence(db, e);

  const S previous = c.status;
  // The red flag is tested first, so it escalates even a case that is still waiting for
  // information. Without it, waiting and escalated cases keep their status and any other case
  // returns to EVIDENCE_REQUIRED.
  if (medical_red_flag(c.risk_assessment, c.required_facts)) {
    c.status = S::PROFESSIONAL_ESCALATION_REQUIRED;
  } else if (c.status != S::MORE_INFORMATION_REQUIRED && c.status != S::PROFESSIONAL_ESCALATION_REQUIRED) {
    c.status = S::EVIDENCE_REQUIRED;
  }
  clear_binding(c);
  rows::revoke_open_approvals(db, run_id, actor_id, "evidence changed", at);
  rows::store_case(db, c, at);
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "evidence_added",
                      .actor_type = ActorType::user,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = canonical_hash(to_json(request)),
                      .metadata = {{"evidence_id", e.evidence_id},
                                   {"fact_count", 1},
                                   {"verification_status", "pending"},
                                   {"review_domain", domain},
                                   {"version", c.version}}},
                     at);
  // Reads the record back inside the transaction, so the caller gets it as read_evidence presents
  // it at this time and not as the local object that was inserted.
  EvidenceRecord stored;
  for (EvidenceRecord& candidate : rows::read_evidence(db, run_id, at)) {
    if (candidate.evidence_id == e.evidence_id) stored = std::move(candidate);
  }
  transaction.commit();
  return stored;
}

// Records a reviewer's outcome for one piece of evidence as a separate verification record. The
// checks cover the reviewer, then the case, then whether the evidence still matches the current
// fact, its expiry, domain and role.
EvidenceVerificationRecord HighRiskService::verify_evidence(const std::string& run_id, const std::string& evidence_id,
                                                            const EvidenceVerificationRequest& request,
                                                            const std::string& actor_id, const std::string& secret) {
  const Timestamp at = now();
  sqlite::Database& db = store_.db();
  sqlite::Transaction transaction(db);
  // Uses load_case, not require_case, so that the credential check on the next line comes before
  // the 404. A caller with a wrong secret gets the same 403 for existing and unknown runs.
  std::optional<HighRiskRun> found = load_case(db, run_id, at);
  require_reviewer(actor_id, secret);
  if (!found) throw_case_missing();
  HighRiskRun& c = *found;
  if (is_terminal_status(c.status)) {
    throw HighRiskError(409, "HIGH_RISK_RUN_TERMINAL", "终态高风险记录不能追加证据核验。");
  }
  // Only the requester can add evidence, so barring the requester here means nobody verifies their
  // own submission.
  if (constant_time_equals(c.requested_by, actor_id)) {
    throw HighRiskError(403, "SELF_REVIEW_FORBIDDEN", "请求者不能核验自己提交的高风险证据。");
  }
  const auto evidence = std::find_if(c.evidence_records.begin(), c.evidence_records.end(),
                                     [&](const EvidenceRecord& e) { return e.evidence_id == evidence_id; });
  if (evidence == c.evidence_records.end()) throw HighRiskError(404, "EVIDENCE_NOT_FOUND", "证据记录不存在。");
  const auto fact = std::find_if(c.required_facts.begin(), c.required_facts.end(),
                                 [&](const RequiredFact& f) { return f.fact_id == evidence->fact_id; });
  // Evidence given for one value does not carry over to another: if the answer was "10" when the
  // evidence was added and is now "12", the hashes differ and new evidence is needed. Since
  // replace_facts trims values, resending "10 " does not break the binding.
  if (fact == c.required_facts.end() || !fact->value ||
      !constant_time_equals(fact_value_hash(*fact->value), evidence->fact_value_hash)) {
    throw HighRiskError(409, "EVIDENCE_BINDING_MISMATCH", "证据绑定的关键事实已经变化，必须提交新证据。");
  }
  // Expiry blocks only the verified outcome; any other outcome can still be recorded for expired
  // evidence.
  if (request.status == VerificationOutcome::verified && !evidence_is_current(evidence->expires_at, at)) {
    throw HighRiskError(409, "EVIDENCE_EXPIRED", "过期证据不能标记为已核验。");
  }
  // The domain stated by the reviewer must be the one stored with the evidence and must also still
  // be detected for the case.
  if (request.domain != evidence->domain || !is_detected(c, request.domain)) {
    throw HighRiskError(400, "REVIEW_DOMAIN_MISMATCH", "复核领域与证据或风险评估不匹配。");
  }
  if (!role_is_allowed(request.domain, request.reviewer_role)) {
    throw HighRiskError(403, "REVIEWER_ROLE_MISMATCH", "该专业角色不能复核当前领域。");
  }

  EvidenceVerificationRecord v;
  v.verification_id = random_uuid();
  v.evidence_id = evidence_id;
  v.run_id = run_id;
  v.status = request.status;
  v.method = request.method;
  v.reviewer_id = actor_id;
  v.reviewer_role = request.reviewer_role;
  v.domain = request.domain;
  v.note = request.note;
  v.verified_at = at;
  rows::insert_verification(db, v);

  const S previous = c.status;
  // Even a positive outcome does not advance the case. Waiting and escalated cases stay as they
  // are, and any other status is set to EVIDENCE_REQUIRED.
  if (c.status != S::MORE_INFORMATION_REQUIRED && c.status != S::PROFESSIONAL_ESCALATION_REQUIRED) {
    c.status = S::EVIDENCE_REQUIRED;
  }
  rows::store_case(db, c, at);
  nlohmann::json request_json = to_json(request);
  // The evidence id arrives as a separate argument, so it is added before hashing. Otherwise
  // identical outcomes for two pieces of evidence would share one request hash.
  request_json["evidence_id"] = evidence_id;
  rows::append_audit(db,
                     {.run_id = run_id,
                      .event_type = "evidence_verified",
                      .actor_type = ActorType::reviewer,
                      .actor_id = actor_id,
                      .previous_status = previous,
                      .new_status = c.status,
                      .request_hash = canonical_hash(request_json),
                      .metadata = {{"evidence_id", evidence_id},
                                   {"verification_status", std::string(enum_text(v.status))},
                                   {"review_domain", v.domain},
                                   {"reviewer_role", v.reviewer_role},
                                   {"version", c.version}}},
                     at);
  transaction.commit();
  return v;
}

}  // namespace veltrin::risk
