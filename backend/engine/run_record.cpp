#include "engine/run_record.hpp"

#include "common/json_record_reader.hpp"
#include "engine/run_record_parts.hpp"

namespace veltrin::engine {

RunRecord RunRecord::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunRecord v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.required("question", v.question);
  f.required("mode", v.mode);
  f.optional("workflow_strategy", v.workflow_strategy);
  f.required("provider_id", v.provider_id);
  f.required("model", v.model);
  f.optional("reasoning_effort", v.reasoning_effort);
  f.optional("workflow_engine", v.workflow_engine);
  f.optional("checkpoint_count", v.checkpoint_count);
  f.optional("context_snapshot", v.context_snapshot);
  f.required("status", v.status);
  f.required("created_at", v.created_at);
  f.required("updated_at", v.updated_at);
  f.optional("analysis", v.analysis);
  if (f.optional("readiness", v.readiness)) check_object_or_null(f, "readiness", v.readiness);
  f.optional("candidates", v.candidates);
  f.optional("critiques", v.critiques);
  f.optional("verifications", v.verifications);
  f.optional("revisions", v.revisions);
  f.optional("scores", v.scores);
  f.optional("final_decision", v.final_decision);
  f.optional("usage", v.usage);
  f.optional("provider_attempts", v.provider_attempts);
  f.optional("error", v.error);
  f.optional("degraded", v.degraded);
  f.optional("protocol", v.protocol);
  f.optional("discussion_turns", v.discussion_turns);
  if (f.optional("participant_roles", v.participant_roles)) {
    check_objects(f, "participant_roles", v.participant_roles);
  }
  f.optional("current_speaker_index", v.current_speaker_index);
  f.optional("discussion_round", v.discussion_round);
  f.optional("awaiting_user", v.awaiting_user);
  f.optional("limits", v.limits);
  if (f.optional("assignment_schema_version", v.assignment_schema_version)) {
    check_range(f, "assignment_schema_version", v.assignment_schema_version, 1,
                CURRENT_ASSIGNMENT_SCHEMA_VERSION);
  }
  f.optional("seat_assignments", v.seat_assignments);
  f.optional("finalizer_assignment", v.finalizer_assignment);
  f.optional("auto_summarize", v.auto_summarize);
  f.optional("high_risk_control", v.high_risk_control);
  f.optional("recoverable", v.recoverable);
  f.optional("limit_reason", v.limit_reason);
  f.optional("project_id", v.project_id);
  f.optional("project_name", v.project_name);
  f.optional("project_context", v.project_context);
  f.optional("template_id", v.template_id);
  f.optional("template_name", v.template_name);
  f.optional("output_contract", v.output_contract);
  if (f.optional("source_snapshots", v.source_snapshots)) {
    check_objects(f, "source_snapshots", v.source_snapshots);
  }
  if (f.optional("memory_snapshot", v.memory_snapshot)) check_objects(f, "memory_snapshot", v.memory_snapshot);
  if (f.optional("decision_review", v.decision_review)) {
    check_object_or_null(f, "decision_review", v.decision_review);
  }
  return v;
}

nlohmann::json to_json(const RunRecord& v) {
  nlohmann::json j = to_json_without_lists(v);
  j["candidates"] = list_json(v.candidates);
  j["provider_attempts"] = list_json(v.provider_attempts);
  j["discussion_turns"] = list_json(v.discussion_turns);
  j["seat_assignments"] = list_json(v.seat_assignments);
  return j;
}

nlohmann::json to_json_without_lists(const RunRecord& v) {
  nlohmann::json j = to_json_without_parts(v);
  j["analysis"] = optional_record_json(v.analysis);
  j["final_decision"] = optional_record_json(v.final_decision);
  j["finalizer_assignment"] = optional_record_json(v.finalizer_assignment);
  j["context_snapshot"] = to_json(v.context_snapshot);
  j["readiness"] = *v.readiness;
  j["participant_roles"] = list_json(v.participant_roles);
  j["project_context"] = v.project_context;
  j["source_snapshots"] = list_json(v.source_snapshots);
  j["memory_snapshot"] = list_json(v.memory_snapshot);
  j["decision_review"] = *v.decision_review;
  return j;
}

nlohmann::json to_json_without_parts(const RunRecord& v) {
  const nlohmann::json empty = nlohmann::json::array();
  return {
      {"id", v.id},
      {"question", v.question},
      {"mode", enum_json(v.mode)},
      {"workflow_strategy", enum_json(v.workflow_strategy)},
      {"provider_id", v.provider_id},
      {"model", v.model},
      {"reasoning_effort", enum_json(v.reasoning_effort)},
      {"workflow_engine", v.workflow_engine},
      {"checkpoint_count", v.checkpoint_count},
      {"context_snapshot", nullptr},
      {"status", enum_json(v.status)},
      {"created_at", timestamp_json(v.created_at)},
      {"updated_at", timestamp_json(v.updated_at)},
      {"analysis", nullptr},
      {"readiness", nullptr},
      {"candidates", empty},
      {"critiques", list_json(v.critiques)},
      {"verifications", list_json(v.verifications)},
      {"revisions", list_json(v.revisions)},
      {"scores", list_json(v.scores)},
      {"final_decision", nullptr},
      {"usage", to_json(v.usage)},
      {"provider_attempts", empty},
      {"error", optional_json(v.error)},
      {"degraded", v.degraded},
      {"protocol", v.protocol},
      {"discussion_turns", empty},
      {"participant_roles", nullptr},
      {"current_speaker_index", v.current_speaker_index},
      {"discussion_round", v.discussion_round},
      {"awaiting_user", v.awaiting_user},
      {"limits", to_json(v.limits)},
      {"assignment_schema_version", v.assignment_schema_version},
      {"seat_assignments", empty},
      {"finalizer_assignment", nullptr},
      {"auto_summarize", v.auto_summarize},
      {"high_risk_control", optional_json(v.high_risk_control)},
      {"recoverable", v.recoverable},
      {"limit_reason", optional_json(v.limit_reason)},
      {"project_id", optional_json(v.project_id)},
      {"project_name", v.project_name},
      {"project_context", nullptr},
      {"template_id", v.template_id},
      {"template_name", v.template_name},
      {"output_contract", enum_json(v.output_contract)},
      {"source_snapshots", nullptr},
      {"memory_snapshot", nullptr},
      {"decision_review", nullptr},
  };
}

void validate(const RunRecord& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
