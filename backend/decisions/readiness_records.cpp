/*
 * Turns readiness results, overrides and requests into JSON and back. Each from_json starts from
 * the struct's defaults and fills the fields through ObjectFields, so a missing optional field
 * keeps its default. Broken rules are reported under the name of the field.
 * make_readiness_override builds a value in code and sends it through validate, which holds it to
 * the reading rules too.
 */
#include "decisions/readiness_records.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::decisions {

ReadinessCheck ReadinessCheck::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ReadinessCheck v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.required("status", v.status);
  f.required("message", v.message);
  return v;
}

nlohmann::json to_json(const ReadinessCheck& v) {
  return {{"id", enum_json(v.id)}, {"status", enum_json(v.status)}, {"message", v.message}};
}

DecisionReadiness DecisionReadiness::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionReadiness v;
  ObjectFields f(j, r, at);
  f.required("ready", v.ready);
  f.required("task_labels", v.task_labels);
  f.required("checks", v.checks);
  f.required("clarification_questions", v.clarification_questions);
  f.required("recommended_mode", v.recommended_mode);
  // An absent version keeps the default, which already equals the constant; only a version that
  // was read is compared.
  if (f.optional("rules_version", v.rules_version) && v.rules_version != READINESS_RULES_VERSION) {
    f.fail("rules_version", "应为 '" + std::string(READINESS_RULES_VERSION) + "'", "literal_error");
  }
  return v;
}

nlohmann::json to_json(const DecisionReadiness& v) {
  // Starts as an array so that a value without labels gives [] and not null.
  nlohmann::json labels = nlohmann::json::array();
  for (const TaskLabel label : v.task_labels) labels.push_back(enum_json(label));
  return {
      {"ready", v.ready},
      {"task_labels", std::move(labels)},
      {"checks", list_json(v.checks)},
      {"clarification_questions", v.clarification_questions},
      {"recommended_mode", enum_json(v.recommended_mode)},
      {"rules_version", v.rules_version},
  };
}

ReadinessOverride ReadinessOverride::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ReadinessOverride v;
  ObjectFields f(j, r, at);
  // Without an id in the JSON the value keeps the random one from its default, so two reads of the
  // same text differ.
  f.optional("id", v.id);
  f.required("run_id", v.run_id);
  // The length is checked only once the field has been read, so a missing reason is not also
  // reported as too short.
  if (f.required("reason", v.reason)) {
    check_length(f, "reason", v.reason, MIN_OVERRIDE_REASON_LENGTH, MAX_OVERRIDE_REASON_LENGTH);
  }
  f.required("readiness", v.readiness);
  if (f.optional("actor", v.actor) && v.actor != READINESS_OVERRIDE_ACTOR) {
    f.fail("actor", "应为 '" + std::string(READINESS_OVERRIDE_ACTOR) + "'", "literal_error");
  }
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ReadinessOverride& v) {
  return {
      {"id", v.id},
      {"run_id", v.run_id},
      {"reason", v.reason},
      {"readiness", to_json(v.readiness)},
      {"actor", v.actor},
      {"created_at", timestamp_json(v.created_at)},
  };
}

ReadinessRequest ReadinessRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ReadinessRequest v;
  ObjectFields f(j, r, at);
  if (f.required("question", v.question)) check_length(f, "question", v.question, 3, 12000);
  f.optional("high_risk", v.high_risk);
  f.reject_unknown();
  return v;
}

ReadinessOverride make_readiness_override(std::string run_id, std::string_view reason, DecisionReadiness readiness) {
  ReadinessOverride value;
  value.run_id = std::move(run_id);
  // Trimming comes before validate, so outer white space does not count towards the limit: "  ok
  // " shrinks to 2 characters and is refused.
  value.reason = std::string(trim_unicode(reason));
  value.readiness = std::move(readiness);
  validate(value);
  return value;
}

void validate(const DecisionReadiness& value) { validate_by_reading(value); }
void validate(const ReadinessOverride& value) { validate_by_reading(value); }

}  // namespace veltrin::decisions
