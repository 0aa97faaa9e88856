/*
 * Converts high-risk records and request bodies to and from JSON, checking lengths, patterns and
 * counts on the way in. A from_json wraps the object in an ObjectFields, reads the keys by name
 * and reports problems through that helper, since its own return value is just the filled struct.
 * Small local helpers pair the read of a text, digest, fact id or time with its format check.
 * Records nest, so reading or writing a run also runs the converters of its evidence, reviews,
 * assurance and decision. The request bodies at the end accept only their declared keys.
 */
#include "risk/high_risk_records.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::risk {

namespace {

// The second test of out is needed because the read can succeed and still leave the optional
// empty, and the length check dereferences it.
void read_bounded(ObjectFields& f, const char* key, std::optional<std::string>& out, std::size_t max) {
  if (f.optional(key, out) && out) check_max_length(f, key, *out, max);
}

// The length is checked only after a successful read, so a missing or mistyped field is not also
// reported as too short.
void read_text(ObjectFields& f, const char* key, std::string& out, std::size_t min, std::size_t max) {
  if (f.required(key, out)) check_length(f, key, out, min, max);
}

// Checks the shape of the digest only. Whether it matches any content is for the caller to
// compare.
void read_digest(ObjectFields& f, const char* key, std::string& out) {
  if (f.required(key, out) && !is_hex_digest(out)) {
    f.fail(key, "应为 64 位小写十六进制 SHA-256", "string_pattern_mismatch");
  }
}

void read_optional_digest(ObjectFields& f, const char* key, std::optional<std::string>& out) {
  if (f.optional(key, out) && out && !is_hex_digest(*out)) {
    f.fail(key, "应为 64 位小写十六进制 SHA-256", "string_pattern_mismatch");
  }
}

// Shared by the stored record and the submission, so both hold a fact id to the same pattern and
// report it with the same message.
void read_fact_id(ObjectFields& f, const char* key, std::string& out) {
  if (f.required(key, out) && !is_valid_fact_id(out)) {
    f.fail(key, "事实编号只能由小写字母、数字、下划线和连字符组成，长度 2 到 64", "string_pattern_mismatch");
  }
}

// Submitted evidence times may come without an offset; those are read as UTC.
void read_submitted_time(ObjectFields& f, const char* key, std::optional<Timestamp>& out, bool required) {
  // Held as raw JSON first, so that null, a wrong type and unparsable text can each be told apart
  // and given their own error code.
  std::optional<nlohmann::json> raw;
  if (!(required ? f.required(key, raw) : f.optional(key, raw)) || !raw || raw->is_null()) {
    // Covers a required key that is present but null. A key that is absent skips this line and is
    // left to the required call above. For an optional time, null and absent both return quietly
    // with out unchanged.
    if (required && f.has(key) && (!raw || raw->is_null())) f.fail(key, "应为带时区的日期时间字符串", "datetime_type");
    return;
  }
  if (!raw->is_string()) return f.fail(key, "应为日期时间字符串", "datetime_type");
  const std::string& text = raw->get_ref<const std::string&>();
  // The text is tried as it stands first, so an offset the sender wrote is respected. Only when
  // that fails is UTC appended: "2026-03-01T08:30:00" is retried as "2026-03-01T08:30:00+00:00".
  // Text that fails both ways is an error.
  std::optional<Timestamp> parsed = parse_iso(text);
  if (!parsed) parsed = parse_iso(text + "+00:00");
  if (!parsed) return f.fail(key, "应为日期时间字符串", "datetime_parsing");
  out = parsed;
}

// An unset time is written as null, so its key stays in the output.
nlohmann::json optional_time(const std::optional<Timestamp>& ts) {
  return ts ? timestamp_json(*ts) : nlohmann::json(nullptr);
}

}  // namespace

// Accepts exactly 64 characters, the hex form of 32 bytes. Uppercase is refused, which leaves one
// spelling per digest and lets digests be compared as plain strings.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads the full evidence record, including the fields a submitter does not send: its ids, the
// fact value hash, the domain, the submitter and the verification result.
EvidenceRecord EvidenceRecord::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  EvidenceRecord v;
  ObjectFields f(j, r, at);
  f.required("evidence_id", v.evidence_id);
  f.required("run_id", v.run_id);
  read_fact_id(f, "fact_id", v.fact_id);
  // Records which value of the fact the evidence was given for, so a later change of that value
  // can be noticed by comparing hashes.
  read_digest(f, "fact_value_hash", v.fact_value_hash);
  read_text(f, "domain", v.domain, 1, 64);
  f.required("source_type", v.source_type);
  read_text(f, "source_title", v.source_title, 1, 300);
  read_text(f, "source_ref", v.source_ref, 1, 2000);
  read_bounded(f, "source_version", v.source_version, 160);
  // Times in a record are read directly as Timestamp, without the UTC retry that submitted times
  // get through read_submitted_time.
  f.required("source_timestamp", v.source_timestamp);
  f.optional("expires_at", v.expires_at);
  read_optional_digest(f, "content_sha256", v.content_sha256);
  read_text(f, "submitted_by", v.submitted_by, 1, 128);
  f.required("submitted_at", v.submitted_at);
  // Optional, as are the three verification fields below, so evidence that nobody has verified yet
  // can still be read. When the key is absent the struct's default status stays.
  f.optional("verification_status", v.verification_status);
  read_bounded(f, "verification_method", v.verification_method, 500);
  read_bounded(f, "verified_by", v.verified_by, 128);
  f.optional("verified_at", v.verified_at);
  // Takes no list of keys, so it has to follow the reads that name the accepted ones. A new field
  // read after this call would risk being refused as unknown.
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const EvidenceRecord& v) {
  // nlohmann::json turns a braced list into an object only when every element is a pair starting
  // with a string. An entry that breaks this form would turn the whole result into an array.
  return {{"evidence_id", v.evidence_id},
          {"run_id", v.run_id},
          {"fact_id", v.fact_id},
          {"fact_value_hash", v.fact_value_hash},
          {"domain", v.domain},
          {"source_type", enum_json(v.source_type)},
          {"source_title", v.source_title},
          {"source_ref", v.source_ref},
          {"source_version", optional_json(v.source_version)},
          {"source_timestamp", timestamp_json(v.source_timestamp)},
          {"expires_at", optional_time(v.expires_at)},
          {"content_sha256", optional_json(v.content_sha256)},
          {"submitted_by", v.submitted_by},
          {"submitted_at", timestamp_json(v.submitted_at)},
          {"verification_status", enum_json(v.verification_status)},
          {"verification_method", optional_json(v.verification_method)},
          {"verified_by", optional_json(v.verified_by)},
          {"verified_at", optional_time(v.verified_at)}};
}

// A verification stands as its own record beside the evidence it names through evidence_id. It
// repeats the run and domain and keeps the reviewer's role, so it can be read without looking up
// the evidence.
EvidenceVerificationRecord EvidenceVerificationRecord::from_json(const nlohmann::json& j, JsonReader& r,
                                                                 const FieldPath& at) {
  EvidenceVerificationRecord v;
  ObjectFields f(j, r, at);
  f.required("verification_id", v.verification_id);
  f.required("evidence_id", v.evidence_id);
  f.required("run_id", v.run_id);
  f.required("status", v.status);
  read_text(f, "method", v.method, 3, 500);
  read_text(f, "reviewer_id", v.reviewer_id, 1, 128);
  read_text(f, "reviewer_role", v.reviewer_role, 2, 160);
  read_text(f, "domain", v.domain, 1, 64);
  // The note may be left out and then keeps its default, while method needs at least 3 characters,
  // so a verification has to say how it was done.
  if (f.optional("note", v.note)) check_max_length(f, "note", v.note, 2000);
  f.required("verified_at", v.verified_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const EvidenceVerificationRecord& v) {
  return {{"verification_id", v.verification_id},
          {"evidence_id", v.evidence_id},
          {"run_id", v.run_id},
          {"status", enum_json(v.status)},
          {"method", v.method},
          {"reviewer_id", v.reviewer_id},
          {"reviewer_role", v.reviewer_role},
          {"domain", v.domain},
          {"note", v.note},
          {"verified_at", timestamp_json(v.verified_at)}};
}

ProfessionalReviewRecord ProfessionalReviewRecord::from_json(const nlohmann::json& j, JsonReader& r,
                                                             const FieldPath& at) {
  ProfessionalReviewRecord v;
  ObjectFields f(j, r, at);
  f.required("review_id", v.review_id);
  f.required("run_id", v.run_id);
  read_text(f, "reviewer_id", v.reviewer_id, 1, 128);
  read_text(f, "reviewer_role", v.reviewer_role, 2, 160);
  read_text(f, "domain", v.domain, 1, 64);
  read_text(f, "scope", v.scope, 3, 2000);
  read_text(f, "attestation", v.attestation, 8, 4000);
  f.required("decision", v.decision);
  // This digest and the report hash below are both required. They tie the review to one set of
  // evidence and one report text, so a review given for an earlier version can be recognised by
  // comparison.
  read_digest(f, "evidence_snapshot_hash", v.evidence_snapshot_hash);
  read_digest(f, "report_hash", v.report_hash);
  f.required("reviewed_at", v.reviewed_at);
  // Required here, unlike the expiry of evidence, so a professional review cannot be read without
  // an end date.
  f.required("expires_at", v.expires_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ProfessionalReviewRecord& v) {
  return {{"review_id", v.review_id},
          {"run_id", v.run_id},
          {"reviewer_id", v.reviewer_id},
          {"reviewer_role", v.reviewer_role},
          {"domain", v.domain},
          {"scope", v.scope},
          {"attestation", v.attestation},
          {"decision", enum_json(v.decision)},
          {"evidence_snapshot_hash", v.evidence_snapshot_hash},
          {"report_hash", v.report_hash},
          {"reviewed_at", timestamp_json(v.reviewed_at)},
          {"expires_at", timestamp_json(v.expires_at)}};
}

// Each field is optional and falls back to the struct's default, so an empty object is accepted.
// Undeclared keys are not refused here, unlike in the evidence and review records.
HighRiskAssuranceStatus HighRiskAssuranceStatus::from_json(const nlohmann::json& j, JsonReader& r,
                                                           const FieldPath& at) {
  HighRiskAssuranceStatus v;
  ObjectFields f(j, r, at);
  f.optional("evidence_complete", v.evidence_complete);
  f.optional("evidence_current", v.evidence_current);
  f.optional("evidence_conflict", v.evidence_conflict);
  f.optional("professional_review_complete", v.professional_review_complete);
  f.optional("medical_red_flag", v.medical_red_flag);
  // The size is checked only if the list was read. There is no lower bound, and an empty list
  // passes.
  if (f.optional("blocking_reasons", v.blocking_reasons)) {
    check_max_items(f, "blocking_reasons", v.blocking_reasons.size(), 50);
  }
  return v;
}

nlohmann::json to_json(const HighRiskAssuranceStatus& v) {
  return {{"evidence_complete", v.evidence_complete},
          {"evidence_current", v.evidence_current},
          {"evidence_conflict", v.evidence_conflict},
          {"professional_review_complete", v.professional_review_complete},
          {"medical_red_flag", v.medical_red_flag},
          {"blocking_reasons", v.blocking_reasons}};
}

// Used both in the stored decision and in the request that prepares a review, so a change here
// affects both formats. Signals left out keep their defaults.
DecisionQualitySignals DecisionQualitySignals::from_json(const nlohmann::json& j, JsonReader& r,
                                                         const FieldPath& at) {
  DecisionQualitySignals v;
  ObjectFields f(j, r, at);
  f.optional("evidence_coverage", v.evidence_coverage);
  f.optional("source_quality", v.source_quality);
  f.optional("source_freshness", v.source_freshness);
  f.optional("agent_disagreement", v.agent_disagreement);
  f.optional("critical_information_missing", v.critical_information_missing);
  // Part of strict request bodies, so undeclared keys are refused here too.
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const DecisionQualitySignals& v) {
  return {{"evidence_coverage", enum_json(v.evidence_coverage)},
          {"source_quality", enum_json(v.source_quality)},
          {"source_freshness", enum_json(v.source_freshness)},
          {"agent_disagreement", enum_json(v.agent_disagreement)},
          {"critical_information_missing", v.critical_information_missing}};
}

// Unknown keys on the decision itself pass, but those inside quality_signals are refused, because
// that nested reader is strict.
HighRiskDecision HighRiskDecision::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  HighRiskDecision v;
  ObjectFields f(j, r, at);
  f.required("status", v.status);
  read_text(f, "report", v.report, 1, 50000);
  // Only the form is checked; the hash is not recomputed from the report read just above.
  read_digest(f, "report_hash", v.report_hash);
  f.required("quality_signals", v.quality_signals);
  f.optional("disclaimer", v.disclaimer);
  return v;
}

nlohmann::json to_json(const HighRiskDecision& v) {
  return {{"status", enum_json(v.status)},
          {"report", v.report},
          {"report_hash", v.report_hash},
          {"quality_signals", to_json(v.quality_signals)},
          {"disclaimer", v.disclaimer}};
}

// Reads a whole case in one pass, nested records included. An error in a nested record is reported
// by that record's own reader.
HighRiskRun HighRiskRun::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  HighRiskRun v;
  ObjectFields f(j, r, at);
  f.required("run_id", v.run_id);
  f.required("status", v.status);
  // Versions start at 1, so 0 or a negative number is refused. The check is skipped if the version
  // could not be read at all.
  if (f.required("version", v.version)) check_at_least<std::int64_t>(f, "version", v.version, 1);
  f.required("risk_assessment", v.risk_assessment);
  f.required("required_facts", v.required_facts);
  // The lists and the fields down to report_hash may be absent, which fits a case that has no
  // evidence, review or decision yet.
  f.optional("evidence_records", v.evidence_records);
  f.optional("professional_reviews", v.professional_reviews);
  f.optional("assurance", v.assurance);
  f.optional("decision", v.decision);
  f.optional("requested_action_type", v.requested_action_type);
  f.optional("requested_action_payload_hash", v.requested_action_payload_hash);
  f.optional("report_hash", v.report_hash);
  f.required("requested_by", v.requested_by);
  f.required("created_at", v.created_at);
  f.required("updated_at", v.updated_at);
  return v;
}

// Writes the full key set even for a new case: an unset decision, action or report hash still has
// its key. The nested lists go through the to_json functions of their own element types.
nlohmann::json to_json(const HighRiskRun& v) {
  return {{"run_id", v.run_id},
          {"status", enum_json(v.status)},
          {"version", v.version},
          {"risk_assessment", to_json(v.risk_assessment)},
          {"required_facts", list_json(v.required_facts)},
          {"evidence_records", list_json(v.evidence_records)},
          {"professional_reviews", list_json(v.professional_reviews)},
          {"assurance", to_json(v.assurance)},
          {"decision", optional_record_json(v.decision)},
          {"requested_action_type", optional_json(v.requested_action_type)},
          {"requested_action_payload_hash", optional_json(v.requested_action_payload_hash)},
          {"report_hash", optional_json(v.report_hash)},
          {"requested_by", v.requested_by},
          {"created_at", timestamp_json(v.created_at)},
          {"updated_at", timestamp_json(v.updated_at)}};
}

ApprovalRecord ApprovalRecord::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ApprovalRecord v;
  ObjectFields f(j, r, at);
  f.required("approval_id", v.approval_id);
  f.required("run_id", v.run_id);
  f.required("requested_action_type", v.requested_action_type);
  // An approval covers one exact action payload and, through the next line, one exact report. Both
  // digests are required, so an approval without them cannot be read.
  read_digest(f, "requested_action_payload_hash", v.requested_action_payload_hash);
  read_digest(f, "decision_report_hash", v.decision_report_hash);
  f.required("requested_at", v.requested_at);
  f.required("requested_by", v.requested_by);
  f.required("status", v.status);
  // The three decision fields and consumed_at are optional because a record can be written before
  // anyone decides or uses the approval. No check here ties them to status, so a mismatch between
  // the two passes this reader.
  f.optional("decided_at", v.decided_at);
  f.optional("decided_by", v.decided_by);
  f.optional("decision_reason", v.decision_reason);
  f.required("expires_at", v.expires_at);
  f.optional("consumed_at", v.consumed_at);
  return v;
}

nlohmann::json to_json(const ApprovalRecord& v) {
  return {{"approval_id", v.approval_id},
          {"run_id", v.run_id},
          {"requested_action_type", v.requested_action_type},
          {"requested_action_payload_hash", v.requested_action_payload_hash},
          {"decision_report_hash", v.decision_report_hash},
          {"requested_at", timestamp_json(v.requested_at)},
          {"requested_by", v.requested_by},
          {"status", enum_json(v.status)},
          {"decided_at", optional_time(v.decided_at)},
          {"decided_by", optional_json(v.decided_by)},
          {"decision_reason", optional_json(v.decision_reason)},
          {"expires_at", timestamp_json(v.expires_at)},
          {"consumed_at", optional_time(v.consumed_at)}};
}

// The full form starts from the public one and adds eight internal keys. A field added to
// public_audit_json therefore appears in both, while one added here stays out of the public form.
nlohmann::json to_json(const AuditEvent& v) {
  nlohmann::json j = public_audit_json(v);
  j["actor_id"] = optional_json(v.actor_id);
  j["policy_version"] = optional_json(v.policy_version);
  j["model_provider"] = optional_json(v.model_provider);
  j["model_name"] = optional_json(v.model_name);
  j["prompt_template_version"] = optional_json(v.prompt_template_version);
  j["request_hash"] = optional_json(v.request_hash);
  j["response_hash"] = optional_json(v.response_hash);
  // Metadata that is not an object is written as {}, so readers of the full form can rely on
  // finding an object.
  j["metadata"] = v.metadata.is_object() ? *v.metadata : nlohmann::json::object();
  return j;
}

// Leaves out the actor's id, the model details, the request and response hashes and the metadata;
// of the actor, only the type is shown.
nlohmann::json public_audit_json(const AuditEvent& v) {
  return {{"event_id", v.event_id},
          {"sequence", v.sequence},
          {"run_id", v.run_id},
          {"event_type", v.event_type},
          {"occurred_at", timestamp_json(v.occurred_at)},
          {"actor_type", enum_json(v.actor_type)},
          {"previous_status", optional_json(v.previous_status)},
          {"new_status", optional_json(v.new_status)}};
}

// --- requests ----------------------------------------------------------------

HighRiskCreate HighRiskCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  HighRiskCreate v;
  ObjectFields f(j, r, at);
  // The run id comes from the client here and is limited to 128 characters, and the question needs
  // at least 3.
  read_text(f, "run_id", v.run_id, 1, 128);
  read_text(f, "question", v.question, 3, 12000);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const HighRiskCreate& v) { return {{"run_id", v.run_id}, {"question", v.question}}; }

FactsUpdateRequest FactsUpdateRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  FactsUpdateRequest v;
  ObjectFields f(j, r, at);
  // Limits one update to 50 facts. Only the upper bound is checked, so an empty list passes this
  // step.
  if (f.required("facts", v.facts)) check_max_items(f, "facts", v.facts.size(), 50);
  f.reject_unknown();
  return v;
}

// Has no domain, submitter or verification fields, so a body that names submitted_by or
// verification_status is refused by reject_unknown instead of being quietly ignored.
EvidenceCreateRequest EvidenceCreateRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  EvidenceCreateRequest v;
  ObjectFields f(j, r, at);
  read_fact_id(f, "fact_id", v.fact_id);
  f.required("source_type", v.source_type);
  read_text(f, "source_title", v.source_title, 1, 300);
  read_text(f, "source_ref", v.source_ref, 1, 2000);
  read_bounded(f, "source_version", v.source_version, 160);
  // The helper fills an optional while the struct holds a plain Timestamp, hence the detour. If
  // the time could not be read, the struct keeps its default and the error is already reported.
  std::optional<Timestamp> source_timestamp;
  read_submitted_time(f, "source_timestamp", source_timestamp, true);
  if (source_timestamp) v.source_timestamp = *source_timestamp;
  // Passing false makes a missing or null expiry acceptable, and evidence_is_current treats
  // evidence without one as current.
  read_submitted_time(f, "expires_at", v.expires_at, false);
  read_optional_digest(f, "content_sha256", v.content_sha256);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const EvidenceCreateRequest& v) {
  return {{"fact_id", v.fact_id},
          {"source_type", enum_json(v.source_type)},
          {"source_title", v.source_title},
          {"source_ref", v.source_ref},
          {"source_version", optional_json(v.source_version)},
          {"source_timestamp", timestamp_json(v.source_timestamp)},
          {"expires_at", optional_time(v.expires_at)},
          {"content_sha256", optional_json(v.content_sha256)}};
}

// The reviewer states a role and domain but no id; a reviewer_id in the body is refused as an
// unknown key. The length limits match those of EvidenceVerificationRecord, so text accepted here
// also fits the stored record.
EvidenceVerificationRequest EvidenceVerificationRequest::from_json(const nlohmann::json& j, JsonReader& r,
                                                                   const FieldPath& at) {
  EvidenceVerificationRequest v;
  ObjectFields f(j, r, at);
  f.required("status", v.status);
  read_text(f, "method", v.method, 3, 500);
  read_text(f, "reviewer_role", v.reviewer_role, 2, 160);
  read_text(f, "domain", v.domain, 1, 64);
  if (f.optional("note", v.note)) check_max_length(f, "note", v.note, 2000);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const EvidenceVerificationRequest& v) {
  return {{"status", enum_json(v.status)},
          {"method", v.method},
          {"reviewer_role", v.reviewer_role},
          {"domain", v.domain},
          {"note", v.note}};
}

// The body carries neither hashes nor a reviewer id, although the stored review requires them, so
// the code that builds the record has to supply both.
ProfessionalReviewRequest ProfessionalReviewRequest::from_json(const nlohmann::json& j, JsonReader& r,
                                                               const FieldPath& at) {
  ProfessionalReviewRequest v;
  ObjectFields f(j, r, at);
  read_text(f, "reviewer_role", v.reviewer_role, 2, 160);
  read_text(f, "domain", v.domain, 1, 64);
  read_text(f, "scope", v.scope, 3, 2000);
  read_text(f, "attestation", v.attestation, 8, 4000);
  f.required("decision", v.decision);
  // A lifetime in minutes, not a point in time, from 5 up to 1440, which is one day. The stored
  // review holds the resulting expires_at instead.
  if (f.optional("expires_in_minutes", v.expires_in_minutes)) {
    check_range<std::int64_t>(f, "expires_in_minutes", v.expires_in_minutes, 5, 1440);
  }
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ProfessionalReviewRequest& v) {
  return {{"reviewer_role", v.reviewer_role}, {"domain", v.domain},
          {"scope", v.scope},                 {"attestation", v.attestation},
          {"decision", enum_json(v.decision)}, {"expires_in_minutes", v.expires_in_minutes}};
}

// Checks only that the target is a known status. Whether a requester may set it, and whether the
// case can move there, is answered by is_generic_transition_target and can_transition.
TransitionRequest TransitionRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  TransitionRequest v;
  ObjectFields f(j, r, at);
  f.required("target_status", v.target_status);
  if (f.optional("reason", v.reason)) check_max_length(f, "reason", v.reason, 1000);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const TransitionRequest& v) {
  return {{"target_status", enum_json(v.target_status)}, {"reason", v.reason}};
}

PrepareReviewRequest PrepareReviewRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  PrepareReviewRequest v;
  ObjectFields f(j, r, at);
  read_text(f, "report", v.report, 1, 50000);
  read_text(f, "requested_action_type", v.requested_action_type, 1, 100);
  // The payload is free-form but has to be a JSON object; an array or a bare string is reported.
  // Its inner keys are not checked, as reject_unknown below looks at the body's own keys.
  if (f.optional("requested_action_payload", v.requested_action_payload)) {
    check_object(f, "requested_action_payload", v.requested_action_payload);
  }
  // May be left out, in which case the struct's default signals are used.
  f.optional("quality_signals", v.quality_signals);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const PrepareReviewRequest& v) {
  return {{"report", v.report},
          {"requested_action_type", v.requested_action_type},
          {"requested_action_payload", *v.requested_action_payload},
          {"quality_signals", to_json(v.quality_signals)}};
}

// A reason is required for either outcome, so an approval needs an explanation just as a rejection
// does.
ApprovalDecisionRequest ApprovalDecisionRequest::from_json(const nlohmann::json& j, JsonReader& r,
                                                           const FieldPath& at) {
  ApprovalDecisionRequest v;
  ObjectFields f(j, r, at);
  f.required("decision", v.decision);
  read_text(f, "reason", v.reason, 1, 1000);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ApprovalDecisionRequest& v) {
  return {{"decision", enum_json(v.decision)}, {"reason", v.reason}};
}

ApprovalRequest ApprovalRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ApprovalRequest v;
  ObjectFields f(j, r, at);
  // The lower bound is 1 minute, against 5 for a professional review; the upper bound of 1440 is
  // the same. If the key is absent, the struct's default lifetime applies.
  if (f.optional("expires_in_minutes", v.expires_in_minutes)) {
    check_range<std::int64_t>(f, "expires_in_minutes", v.expires_in_minutes, 1, 1440);
  }
  f.reject_unknown();
  return v;
}

RevokeApprovalRequest RevokeApprovalRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RevokeApprovalRequest v;
  ObjectFields f(j, r, at);
  // Only the reason comes from the body, so which approval to revoke has to be known from
  // elsewhere.
  read_text(f, "reason", v.reason, 1, 1000);
  f.reject_unknown();
  return v;
}

RiskOverrideRequest RiskOverrideRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RiskOverrideRequest v;
  ObjectFields f(j, r, at);
  f.required("risk_tier", v.risk_tier);
  // An override needs at least 8 characters of reason, more than the single character that
  // approval decisions and revocations ask for. The new tier is not compared with the current one
  // here.
  read_text(f, "reason", v.reason, 8, 1000);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const RiskOverrideRequest& v) {
  return {{"risk_tier", enum_json(v.risk_tier)}, {"reason", v.reason}};
}

}  // namespace veltrin::risk
