/*
 * Converts a candidate answer to and from JSON and keeps the rule that a source of "none" goes
 * with empty structured lists. Reading collects the fields first and checks that rule last, when
 * all the lists are known. Writing does not check it.
 */
#include "engine/candidate_answer.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

namespace {

// True as soon as one of the six lists has an entry. A new structured list must be added here, or
// the "none" rule will not cover it.
bool has_structured_fields(const CandidateAnswer& v) {
  return !v.key_reasons.empty() || !v.assumptions.empty() || !v.claims_to_verify.empty() ||
         !v.uncertainties.empty() || !v.risks.empty() || !v.proposed_sources.empty();
}

}  // namespace

CandidateAnswer CandidateAnswer::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  CandidateAnswer v;
  ObjectFields f(j, r, at);
  f.required("candidate_id", v.candidate_id);
  f.required("answer", v.answer);
  // Candidates stored before the field existed.
  bool source_read = true;
  if (f.has("structure_source")) {
    // Remember whether this read succeeded: after a failure the field may still hold its default,
    // none, and the rule below would report a second, misleading error.
    source_read = f.required("structure_source", v.structure_source);
  } else if (f.is_object()) {
    // Set only for real objects; other input is no stored candidate at all.
    v.structure_source = StructureSource::legacy_default;
  }
  f.optional("key_reasons", v.key_reasons);
  f.optional("assumptions", v.assumptions);
  f.optional("claims_to_verify", v.claims_to_verify);
  f.optional("uncertainties", v.uncertainties);
  f.optional("risks", v.risks);
  f.optional("proposed_sources", v.proposed_sources);
  f.required("model", v.model);
  f.required("provider", v.provider);
  f.optional("usage", v.usage);
  f.optional("status", v.status);
  f.optional("anonymous_label", v.anonymous_label);
  if (source_read && v.structure_source == StructureSource::none && has_structured_fields(v)) {
    f.fail("structure_source", std::string(STRUCTURE_SOURCE_NONE_REQUIRES_EMPTY));
  }
  return v;
}

nlohmann::json to_json(const CandidateAnswer& v) {
  nlohmann::json j = nlohmann::json::object();
  j["candidate_id"] = v.candidate_id;
  j["answer"] = v.answer;
  // Always written, so reading the result back does not take the legacy branch.
  j["structure_source"] = enum_json(v.structure_source);
  j["key_reasons"] = v.key_reasons;
  j["assumptions"] = v.assumptions;
  j["claims_to_verify"] = v.claims_to_verify;
  j["uncertainties"] = v.uncertainties;
  j["risks"] = v.risks;
  j["proposed_sources"] = v.proposed_sources;
  j["model"] = v.model;
  j["provider"] = v.provider;
  j["usage"] = to_json(v.usage);
  j["status"] = v.status;
  j["anonymous_label"] = optional_json(v.anonymous_label);
  return j;
}

void validate(const CandidateAnswer& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
