/*
 * Converts a question analysis to and from JSON, and validates one through the same record rules.
 * The reader insists on question_type alone and treats the other keys as optional, so short
 * records can be read. Unlike the output contract reader, it makes no reject_unknown call.
 */
#include "engine/question_analysis.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

// The struct starts with its default values and present keys replace them. A record holding just
// question_type "coding" therefore ends with 3 recommended agents and a confidence of 0.5.
QuestionAnalysis QuestionAnalysis::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  QuestionAnalysis v;
  ObjectFields f(j, r, at);
  f.required("question_type", v.question_type);
  f.optional("needs_realtime", v.needs_realtime);
  f.optional("needs_web", v.needs_web);
  f.optional("needs_external_evidence", v.needs_external_evidence);
  f.optional("needs_code_execution", v.needs_code_execution);
  f.optional("needs_math", v.needs_math);
  f.optional("needs_file", v.needs_file);
  f.optional("high_risk_domain", v.high_risk_domain);
  f.optional("high_risk_domains", v.high_risk_domains);
  f.optional("faulty_premise", v.faulty_premise);
  f.optional("suitable_for_multi_agent", v.suitable_for_multi_agent);
  f.optional("recommended_agents", v.recommended_agents);
  f.optional("recommended_mode", v.recommended_mode);
  f.optional("expected_model_calls", v.expected_model_calls);
  f.optional("expected_token_limit", v.expected_token_limit);
  f.optional("expected_tool_calls", v.expected_tool_calls);
  // The range is checked only after a read, as the default 0.5 already lies within it.
  if (f.optional("confidence", v.confidence)) check_range(f, "confidence", v.confidence, 0.0, 1.0);
  f.optional("reasons", v.reasons);
  f.optional("short_task_route", v.short_task_route);
  return v;
}

// Key names must stay equal to those in from_json. A renamed optional key would not be picked up
// when reading back, and the field would fall to its default.
nlohmann::json to_json(const QuestionAnalysis& v) {
  return {
      {"question_type", enum_json(v.question_type)},
      {"needs_realtime", v.needs_realtime},
      {"needs_web", v.needs_web},
      {"needs_external_evidence", v.needs_external_evidence},
      {"needs_code_execution", v.needs_code_execution},
      {"needs_math", v.needs_math},
      {"needs_file", v.needs_file},
      {"high_risk_domain", v.high_risk_domain},
      {"high_risk_domains", v.high_risk_domains},
      {"faulty_premise", v.faulty_premise},
      {"suitable_for_multi_agent", v.suitable_for_multi_agent},
      {"recommended_agents", v.recommended_agents},
      {"recommended_mode", v.recommended_mode},
      {"expected_model_calls", v.expected_model_calls},
      {"expected_token_limit", v.expected_token_limit},
      {"expected_tool_calls", v.expected_tool_calls},
      {"confidence", v.confidence},
      {"reasons", v.reasons},
      {"short_task_route", v.short_task_route},
  };
}

// Adds no rules of its own, so a new constraint belongs in from_json.
void validate(const QuestionAnalysis& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
