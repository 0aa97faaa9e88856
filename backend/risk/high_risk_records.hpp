/*
 * Holds the data a high-risk case is made of: the case itself, its evidence and verifications,
 * professional reviews, approvals and audit events, plus the bodies of the requests that act on
 * them. Data enters through the static from_json functions, which report into a JsonReader along a
 * field path, and leaves through the to_json overloads. Enumerations become text through the
 * EnumText tables at the end, and that text is what the database rows hold. The structs are plain
 * values, so version checks, expiry and single use are enforced by the code that reads and writes
 * the rows.
 */
#pragma once

// The records of a high-risk case and of the requests that change it. Strict
// records refuse undeclared keys; every record has one JSON mapping here.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/json_value.hpp"
#include "common/validation.hpp"
#include "risk/risk_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrin {
// The header names JsonReader by reference alone, so a forward declaration is enough; code that
// creates a reader to call from_json needs the full type.
class JsonReader;
}

namespace veltrin::risk {

// Rows hold the EnumText name and not the number, so a new enumerator needs its name at the same
// position in that table before a case can be stored with it and read back.
enum class HighRiskRunStatus {
  DRAFT,
  RISK_ASSESSMENT_REQUIRED,
  MORE_INFORMATION_REQUIRED,
  EVIDENCE_REQUIRED,
  INDEPENDENT_ANALYSIS,
  CROSS_EXAMINATION,
  PROFESSIONAL_ESCALATION_REQUIRED,
  READY_FOR_HUMAN_REVIEW,
  APPROVAL_REQUIRED,
  APPROVED,
  REJECTED,
  ACTION_BLOCKED,
  COMPLETED,
  CANCELLED,
};

// The outcome of a decision, kept apart from the state of the case. Four names also occur in
// HighRiskRunStatus, but the numbers behind them differ, so convert by name and not by cast.
enum class DecisionStatus {
  READY_FOR_HUMAN_REVIEW,
  MORE_INFORMATION_REQUIRED,
  PROFESSIONAL_ESCALATION_REQUIRED,
  CONFLICTING_AUTHORITIES,
  OUT_OF_SCOPE,
  ACTION_BLOCKED,
};

enum class ActorType { user, reviewer, system, model, tool };
enum class EvidenceSourceType { manual, document, tool };
enum class ProfessionalReviewDecision { approved, rejected, escalation_required };
// The outcomes a reviewer may give one piece of evidence.
enum class VerificationOutcome { verified, rejected, conflicting };
// The first two states count as open while consumed_at is empty. Rejected, expired and revoked
// approvals fall outside that test, so neither expiry nor revocation changes them again.
enum class ApprovalStatus { pending, approved, rejected, expired, revoked };
// A decider can give just two of the five ApprovalStatus values; expired and revoked are written
// by updates of their own, and pending is where an approval starts.
enum class ApprovalDecision { approved, rejected };
enum class EvidenceCoverage { none, partial, substantial, complete };
enum class SourceQuality { unknown, low, mixed, high };
enum class SourceFreshness { unknown, stale, mixed, current };
enum class AgentDisagreement { none, minor, material, critical };

// One source offered in support of one required fact. The verification fields at the end have no
// column in the evidence row: read_evidence fills them by a join, and insert_evidence writes none
// of them.
struct EvidenceRecord {
  std::string evidence_id;
  std::string run_id;
  std::string fact_id;
  // Ties the evidence to a value of the fact and not just to its id, which lets evidence given for
  // an earlier value be told apart.
  std::string fact_value_hash;
  std::string domain;
  EvidenceSourceType source_type = EvidenceSourceType::manual;
  std::string source_title;
  std::string source_ref;
  std::optional<std::string> source_version;
  Timestamp source_timestamp{};
  // Checked against the current time on every read_evidence call; evidence that is no longer
  // current reads as expired, whatever its last verification said.
  std::optional<Timestamp> expires_at;
  std::optional<std::string> content_sha256;
  std::string submitted_by;
  Timestamp submitted_at{};
  // Derived on every read from the latest verification.
  VerificationStatus verification_status = VerificationStatus::pending;
  // These three stay empty until a verification exists, and they keep the last reviewer's details
  // even when the status has since turned to expired.
  std::optional<std::string> verification_method;
  std::optional<std::string> verified_by;
  std::optional<Timestamp> verified_at;

  static EvidenceRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// A judgement on one piece of evidence. A changed opinion is added as a further row, and the
// newest one decides the status seen on the EvidenceRecord.
struct EvidenceVerificationRecord {
  std::string verification_id;
  std::string evidence_id;
  std::string run_id;
  VerificationOutcome status = VerificationOutcome::verified;
  std::string method;
  std::string reviewer_id;
  std::string reviewer_role;
  std::string domain;
  std::string note;
  Timestamp verified_at{};

  static EvidenceVerificationRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// A reviewer's statement on a case. The two hashes fix which evidence and which report were in
// view, so a review can be compared with what the case holds later.
struct ProfessionalReviewRecord {
  std::string review_id;
  std::string run_id;
  std::string reviewer_id;
  std::string reviewer_role;
  std::string domain;
  std::string scope;
  std::string attestation;
  ProfessionalReviewDecision decision = ProfessionalReviewDecision::approved;
  std::string evidence_snapshot_hash;
  std::string report_hash;
  Timestamp reviewed_at{};
  // Not optional, unlike the expiry of evidence, so a review has an end time.
  Timestamp expires_at{};

  static ProfessionalReviewRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// The defaults claim nothing as complete or current. The case row has no column for this record,
// so after read_case it still holds these defaults until the caller fills it.
struct HighRiskAssuranceStatus {
  bool evidence_complete = false;
  bool evidence_current = false;
  bool evidence_conflict = false;
  bool professional_review_complete = false;
  bool medical_red_flag = false;
  std::vector<std::string> blocking_reasons;

  static HighRiskAssuranceStatus from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// Signals left unset lean towards caution: no coverage, unknown sources, material disagreement and
// critical information missing.
struct DecisionQualitySignals {
  EvidenceCoverage evidence_coverage = EvidenceCoverage::none;
  SourceQuality source_quality = SourceQuality::unknown;
  SourceFreshness source_freshness = SourceFreshness::unknown;
  AgentDisagreement agent_disagreement = AgentDisagreement::material;
  bool critical_information_missing = true;

  static DecisionQualitySignals from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// Says that the output is non-binding decision support and must be checked by people with the
// matching responsibility and qualifications.
inline constexpr const char* DEFAULT_DISCLAIMER = "非约束性决策支持；必须由具备相应责任和资质的人员复核。";

// Stored whole as JSON text in the case row, so a change to its keys must still let decisions in
// existing rows be parsed.
struct HighRiskDecision {
  DecisionStatus status = DecisionStatus::READY_FOR_HUMAN_REVIEW;
  std::string report;
  std::string report_hash;
  DecisionQualitySignals quality_signals;
  std::string disclaimer = DEFAULT_DISCLAIMER;

  static HighRiskDecision from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// The case: stored columns plus the derived evidence, reviews and assurance.
struct HighRiskRun {
  std::string run_id;
  HighRiskRunStatus status = HighRiskRunStatus::DRAFT;
  // Optimistic lock: store_case raises it by one and writes only if the row still has the number
  // that was read.
  std::int64_t version = 1;
  RiskAssessment risk_assessment;
  std::vector<RequiredFact> required_facts;
  // Kept in tables of their own; read_case leaves both lists empty, and read_evidence and
  // read_reviews supply their contents.
  std::vector<EvidenceRecord> evidence_records;
  std::vector<ProfessionalReviewRecord> professional_reviews;
  HighRiskAssuranceStatus assurance;
  std::optional<HighRiskDecision> decision;
  std::optional<std::string> requested_action_type;
  // The case keeps a hash of the action's payload and has no field for the payload itself, so the
  // payload must be presented again to be compared.
  std::optional<std::string> requested_action_payload_hash;
  std::optional<std::string> report_hash;
  std::string requested_by;
  Timestamp created_at{};
  Timestamp updated_at{};

  static HighRiskRun from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// Permission for one exact action: type, payload hash and report hash together say what was
// approved, so a change in one of them no longer matches the approval.
struct ApprovalRecord {
  std::string approval_id;
  std::string run_id;
  std::string requested_action_type;
  std::string requested_action_payload_hash;
  std::string decision_report_hash;
  Timestamp requested_at{};
  std::string requested_by;
  ApprovalStatus status = ApprovalStatus::pending;
  std::optional<Timestamp> decided_at;
  std::optional<std::string> decided_by;
  std::optional<std::string> decision_reason;
  Timestamp expires_at{};
  // Set when the approval is used. From then on it is not open and cannot be consumed a second
  // time, though its status stays approved.
  std::optional<Timestamp> consumed_at;

  static ApprovalRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// One entry in a case's history. It declares no from_json, since entries are built from rows and
// not taken from a request.
struct AuditEvent {
  std::string event_id;
  // Supplied by the table on insert and used as the reading order, so events with the same time
  // still keep their order.
  std::int64_t sequence = 0;
  std::string run_id;
  std::string event_type;
  Timestamp occurred_at{};
  ActorType actor_type = ActorType::system;
  std::optional<std::string> actor_id;
  // Both statuses are plain text here, so reading old events does not depend on the current
  // HighRiskRunStatus names.
  std::optional<std::string> previous_status;
  std::optional<std::string> new_status;
  std::optional<std::string> policy_version;
  std::optional<std::string> model_provider;
  std::optional<std::string> model_name;
  std::optional<std::string> prompt_template_version;
  std::optional<std::string> request_hash;
  std::optional<std::string> response_hash;
  JsonValue metadata = JsonValue::object();
};

// --- requests ----------------------------------------------------------------

struct HighRiskCreate {
  std::string run_id;
  std::string question;
  static HighRiskCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct FactsUpdateRequest {
  std::vector<RequiredFact> facts;
  static FactsUpdateRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// What a submitter may state about a source. The ids, domain, fact hash, submitter and submission
// time of an EvidenceRecord have no field here and must come from elsewhere.
struct EvidenceCreateRequest {
  std::string fact_id;
  EvidenceSourceType source_type = EvidenceSourceType::manual;
  std::string source_title;
  std::string source_ref;
  std::optional<std::string> source_version;
  Timestamp source_timestamp{};
  std::optional<Timestamp> expires_at;
  std::optional<std::string> content_sha256;
  static EvidenceCreateRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// Carries the role but no reviewer_id, so the identity in the stored verification has to come from
// outside the body.
struct EvidenceVerificationRequest {
  VerificationOutcome status = VerificationOutcome::verified;
  std::string method;
  std::string reviewer_role;
  std::string domain;
  std::string note;
  static EvidenceVerificationRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct ProfessionalReviewRequest {
  std::string reviewer_role;
  std::string domain;
  std::string scope;
  std::string attestation;
  ProfessionalReviewDecision decision = ProfessionalReviewDecision::approved;
  // A length of time, whereas the stored review holds the absolute expires_at worked out from it.
  std::int64_t expires_in_minutes = 60;
  static ProfessionalReviewRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct TransitionRequest {
  HighRiskRunStatus target_status = HighRiskRunStatus::ACTION_BLOCKED;
  std::string reason;
  static TransitionRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct PrepareReviewRequest {
  std::string report;
  std::string requested_action_type;
  // The full payload arrives here, while the case and the approval keep its hash.
  JsonValue requested_action_payload = JsonValue::object();
  DecisionQualitySignals quality_signals;
  static PrepareReviewRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct ApprovalDecisionRequest {
  ApprovalDecision decision = ApprovalDecision::approved;
  std::string reason;
  static ApprovalDecisionRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct ApprovalRequest {
  std::int64_t expires_in_minutes = 30;
  static ApprovalRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct RevokeApprovalRequest {
  std::string reason;
  static RevokeApprovalRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct RiskOverrideRequest {
  RiskTier risk_tier = RiskTier::high;
  std::string reason;
  static RiskOverrideRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// These take one argument and return the JSON, so they are not the two-argument to_json hook that
// nlohmann looks up; call them by name instead of assigning a record to a json value.
nlohmann::json to_json(const EvidenceRecord& value);
nlohmann::json to_json(const EvidenceVerificationRecord& value);
nlohmann::json to_json(const ProfessionalReviewRecord& value);
nlohmann::json to_json(const HighRiskAssuranceStatus& value);
nlohmann::json to_json(const DecisionQualitySignals& value);
nlohmann::json to_json(const HighRiskDecision& value);
nlohmann::json to_json(const HighRiskRun& value);
nlohmann::json to_json(const ApprovalRecord& value);
nlohmann::json to_json(const AuditEvent& value);
// What leaves the service of an audit event: no actor ids, hashes or metadata.
nlohmann::json public_audit_json(const AuditEvent& value);
nlohmann::json to_json(const HighRiskCreate& value);
nlohmann::json to_json(const EvidenceCreateRequest& value);
nlohmann::json to_json(const EvidenceVerificationRequest& value);
nlohmann::json to_json(const ProfessionalReviewRequest& value);
nlohmann::json to_json(const TransitionRequest& value);
nlohmann::json to_json(const PrepareReviewRequest& value);
nlohmann::json to_json(const ApprovalDecisionRequest& value);
nlohmann::json to_json(const RiskOverrideRequest& value);

// "^[0-9a-f]{64}$"
bool is_hex_digest(std::string_view text);

}  // namespace veltrin::risk

namespace veltrin {

// The specialisations sit in veltrin because the primary template does, and must be seen before
// the first use of EnumText with their type.
template <>
struct EnumText<risk::HighRiskRunStatus> {
  // Position is the sole link between a name and its enumerator. Swapping two entries still
  // compiles but changes the meaning of the text, and too few entries leave empty names at the end
  // without an error. Renaming an entry makes stored_enum throw on rows that hold the old text.
  static constexpr std::array<std::string_view, 14> names{"DRAFT",
                                                           "RISK_ASSESSMENT_REQUIRED",
                                                           "MORE_INFORMATION_REQUIRED",
                                                           "EVIDENCE_REQUIRED",
                                                           "INDEPENDENT_ANALYSIS",
                                                           "CROSS_EXAMINATION",
                                                           "PROFESSIONAL_ESCALATION_REQUIRED",
                                                           "READY_FOR_HUMAN_REVIEW",
                                                           "APPROVAL_REQUIRED",
                                                           "APPROVED",
                                                           "REJECTED",
                                                           "ACTION_BLOCKED",
                                                           "COMPLETED",
                                                           "CANCELLED"};
};

template <>
struct EnumText<risk::DecisionStatus> {
  // These names end up inside the stored decision JSON, so a rename affects saved cases as well as
  // clients.
  static constexpr std::array<std::string_view, 6> names{"READY_FOR_HUMAN_REVIEW",   "MORE_INFORMATION_REQUIRED",
                                                          "PROFESSIONAL_ESCALATION_REQUIRED", "CONFLICTING_AUTHORITIES",
                                                          "OUT_OF_SCOPE",             "ACTION_BLOCKED"};
};

template <>
struct EnumText<risk::ActorType> {
  static constexpr std::array<std::string_view, 5> names{"user", "reviewer", "system", "model", "tool"};
};

template <>
struct EnumText<risk::EvidenceSourceType> {
  static constexpr std::array<std::string_view, 3> names{"manual", "document", "tool"};
};

template <>
struct EnumText<risk::ProfessionalReviewDecision> {
  static constexpr std::array<std::string_view, 3> names{"approved", "rejected", "escalation_required"};
};

template <>
struct EnumText<risk::VerificationOutcome> {
  // read_evidence parses the same stored text as a VerificationStatus, so a name added here must
  // exist in that vocabulary too.
  static constexpr std::array<std::string_view, 3> names{"verified", "rejected", "conflicting"};
};

template <>
struct EnumText<risk::ApprovalStatus> {
  // The SQL for open, expired, revoked and consumed approvals spells some of these names out as
  // literals, so a rename here must be made there as well.
  static constexpr std::array<std::string_view, 5> names{"pending", "approved", "rejected", "expired", "revoked"};
};

template <>
struct EnumText<risk::ApprovalDecision> {
  static constexpr std::array<std::string_view, 2> names{"approved", "rejected"};
};

template <>
struct EnumText<risk::EvidenceCoverage> {
  static constexpr std::array<std::string_view, 4> names{"none", "partial", "substantial", "complete"};
};

template <>
struct EnumText<risk::SourceQuality> {
  static constexpr std::array<std::string_view, 4> names{"unknown", "low", "mixed", "high"};
};

template <>
struct EnumText<risk::SourceFreshness> {
  static constexpr std::array<std::string_view, 4> names{"unknown", "stale", "mixed", "current"};
};

template <>
struct EnumText<risk::AgentDisagreement> {
  static constexpr std::array<std::string_view, 4> names{"none", "minor", "material", "critical"};
};

}  // namespace veltrin
