/*
 * Converts the five review records between JSON and their structs. Reading starts from a
 * default-constructed record and fills it key by key through an ObjectFields tied to the reader
 * and the path, so a key that is absent and optional leaves the member initialiser in force.
 * Writing puts out the same keys that reading asks for, which lets a stored record load again. The
 * key names are literals repeated in both directions, so a renamed key has to change in both. The
 * validate overloads hold no rules of their own and lean on the reading side.
 */
#include "engine/review_records.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

// The return value carries no sign of a bad field; problems are reported through the field reader.
// Severity is required here although the struct gives it a default, so the default does not stand
// in for a missing key.
Critique Critique::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  Critique v;
  ObjectFields f(j, r, at);
  f.required("candidate_id", v.candidate_id);
  f.required("severity", v.severity);
  f.required("issue_type", v.issue_type);
  f.required("issue", v.issue);
  f.optional("affected_claim", v.affected_claim);
  f.optional("suggested_check", v.suggested_check);
  f.optional("possible_counterexample", v.possible_counterexample);
  // The range is checked when a value was actually read. A missing confidence keeps 0.7, which
  // already lies within 0 to 1.
  if (f.optional("confidence", v.confidence)) check_range(f, "confidence", v.confidence, 0.0, 1.0);
  return v;
}

// Empty optional texts are written too, so a later change of a default cannot alter a record
// written earlier. Severity goes through enum_json because the JSON library would otherwise store
// an enum as its integer.
nlohmann::json to_json(const Critique& v) {
  return {
      {"candidate_id", v.candidate_id},
      {"severity", enum_json(v.severity)},
      {"issue_type", v.issue_type},
      {"issue", v.issue},
      {"affected_claim", v.affected_claim},
      {"suggested_check", v.suggested_check},
      {"possible_counterexample", v.possible_counterexample},
      {"confidence", v.confidence},
  };
}

// Priority is the one key that may be missing; the task then counts as medium.
VerificationTask VerificationTask::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  VerificationTask v;
  ObjectFields f(j, r, at);
  f.required("task_id", v.task_id);
  f.required("claim", v.claim);
  f.required("method", v.method);
  f.optional("priority", v.priority);
  return v;
}

nlohmann::json to_json(const VerificationTask& v) {
  return {{"task_id", v.task_id},
          {"claim", v.claim},
          {"method", v.method},
          {"priority", enum_json(v.priority)}};
}

// The local record takes the current time as checked_at when it is constructed. A stored result
// without that key therefore carries its load time, and two loads of the same JSON can compare
// unequal.
VerificationResult VerificationResult::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  VerificationResult v;
  ObjectFields f(j, r, at);
  f.required("task_id", v.task_id);
  f.required("claim", v.claim);
  f.required("status", v.status);
  f.required("evidence_summary", v.evidence_summary);
  f.optional("sources", v.sources);
  f.optional("tool", v.tool);
  f.optional("checked_at", v.checked_at);
  // A missing confidence keeps 0.6 and needs no check.
  if (f.optional("confidence", v.confidence)) check_range(f, "confidence", v.confidence, 0.0, 1.0);
  f.optional("limitations", v.limitations);
  f.optional("error", v.error);
  return v;
}

// The error key is written even when there is no error; optional_json handles the empty case.
nlohmann::json to_json(const VerificationResult& v) {
  return {
      {"task_id", v.task_id},
      {"claim", v.claim},
      {"status", enum_json(v.status)},
      {"evidence_summary", v.evidence_summary},
      {"sources", v.sources},
      {"tool", v.tool},
      {"checked_at", timestamp_json(v.checked_at)},
      {"confidence", v.confidence},
      {"limitations", v.limitations},
      {"error", optional_json(v.error)},
  };
}

// Missing lists stay empty. They are read independently of each other, and their lengths are not
// compared.
RevisedAnswer RevisedAnswer::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RevisedAnswer v;
  ObjectFields f(j, r, at);
  f.required("candidate_id", v.candidate_id);
  f.required("revised_answer", v.revised_answer);
  f.optional("accepted_critiques", v.accepted_critiques);
  f.optional("rejected_critiques", v.rejected_critiques);
  f.optional("rejection_reasons", v.rejection_reasons);
  f.optional("corrected_claims", v.corrected_claims);
  f.optional("remaining_uncertainties", v.remaining_uncertainties);
  f.optional("final_sources", v.final_sources);
  return v;
}

nlohmann::json to_json(const RevisedAnswer& v) {
  return {
      {"candidate_id", v.candidate_id},
      {"revised_answer", v.revised_answer},
      {"accepted_critiques", v.accepted_critiques},
      {"rejected_critiques", v.rejected_critiques},
      {"rejection_reasons", v.rejection_reasons},
      {"corrected_claims", v.corrected_claims},
      {"remaining_uncertainties", v.remaining_uncertainties},
      {"final_sources", v.final_sources},
  };
}

// The scores are required, so the zero initialisers cannot pass for real scores of an incomplete
// record. The weighted total is taken as stored and is not recomputed from the other five.
JudgeScore JudgeScore::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  JudgeScore v;
  ObjectFields f(j, r, at);
  f.required("candidate_id", v.candidate_id);
  f.required("evidence_score", v.evidence_score);
  f.required("reasoning_score", v.reasoning_score);
  f.required("coverage_score", v.coverage_score);
  f.required("risk_score", v.risk_score);
  f.required("clarity_score", v.clarity_score);
  f.required("weighted_total", v.weighted_total);
  f.optional("disqualifying_issues", v.disqualifying_issues);
  f.required("explanation", v.explanation);
  return v;
}

nlohmann::json to_json(const JudgeScore& v) {
  return {
      {"candidate_id", v.candidate_id},
      {"evidence_score", v.evidence_score},
      {"reasoning_score", v.reasoning_score},
      {"coverage_score", v.coverage_score},
      {"risk_score", v.risk_score},
      {"clarity_score", v.clarity_score},
      {"weighted_total", v.weighted_total},
      {"disqualifying_issues", v.disqualifying_issues},
      {"explanation", v.explanation},
  };
}

// These share the rules of from_json, so a new check belongs there and then covers records built
// in code as well.
void validate(const Critique& value) { validate_by_reading(value); }
void validate(const VerificationTask& value) { validate_by_reading(value); }
void validate(const VerificationResult& value) { validate_by_reading(value); }
void validate(const RevisedAnswer& value) { validate_by_reading(value); }
void validate(const JudgeScore& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
