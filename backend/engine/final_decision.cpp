/*
 * Converts the run's final decision to and from JSON and validates it with the reader's rules. The
 * answer, confidence, provider summary and usage are required, while the lists of claims, reasons
 * and sources may be left out.
 */
#include "engine/final_decision.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

FinalDecision FinalDecision::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  FinalDecision v;
  ObjectFields f(j, r, at);
  f.required("final_answer", v.final_answer);
  f.optional("key_reasons", v.key_reasons);
  f.optional("verified_claims", v.verified_claims);
  f.optional("partially_verified_claims", v.partially_verified_claims);
  f.optional("contradicted_claims", v.contradicted_claims);
  f.optional("unverified_claims", v.unverified_claims);
  f.optional("disagreements", v.disagreements);
  f.optional("risks_and_limitations", v.risks_and_limitations);
  // JsonValue can hold more than objects, so the shape is checked separately, and only after the
  // key was read. The keys inside, such as "level", are not checked here.
  if (f.required("confidence", v.confidence)) check_object(f, "confidence", v.confidence);
  f.optional("sources", v.sources);
  if (f.required("provider_summary", v.provider_summary)) {
    check_object(f, "provider_summary", v.provider_summary);
  }
  f.required("usage", v.usage);
  return v;
}

// The two JsonValue members are dereferenced to embed the JSON they hold. Empty lists are written
// as empty arrays, not dropped.
nlohmann::json to_json(const FinalDecision& v) {
  return {
      {"final_answer", v.final_answer},
      {"key_reasons", v.key_reasons},
      {"verified_claims", v.verified_claims},
      {"partially_verified_claims", v.partially_verified_claims},
      {"contradicted_claims", v.contradicted_claims},
      {"unverified_claims", v.unverified_claims},
      {"disagreements", v.disagreements},
      {"risks_and_limitations", v.risks_and_limitations},
      {"confidence", *v.confidence},
      {"sources", v.sources},
      {"provider_summary", *v.provider_summary},
      {"usage", to_json(v.usage)},
  };
}

void validate(const FinalDecision& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
