/*
 * Reads a run request from JSON under its length and count limits, writes it back, and validates
 * one built in code. Reading fills a default request, so optional keys that are absent keep the
 * struct's defaults. Most rules concern a single field; the exception ties the readiness override
 * to its reason, which makes the reading order matter.
 */
#include "engine/run_create.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

namespace {

// Counts code points after trimming, so padding with spaces does not reach the minimum and a
// Chinese character counts as one. Expects the override flag to have been read already.
void check_readiness_override(ObjectFields& f, const RunCreate& v) {
  if (!v.readiness_override) return;
  if (code_point_count(trim_unicode(v.readiness_override_reason)) < MIN_READINESS_OVERRIDE_REASON_LENGTH) {
    f.fail("readiness_override_reason", std::string(READINESS_OVERRIDE_REASON_REQUIRED));
  }
}

}  // namespace

RunCreate RunCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunCreate v;
  ObjectFields f(j, r, at);
  // The length is checked just when the question was read, so a missing question is not also
  // reported as too short.
  if (f.required("question", v.question)) {
    check_length(f, "question", v.question, MIN_QUESTION_LENGTH, MAX_QUESTION_LENGTH);
  }
  f.optional("mode", v.mode);
  f.optional("workflow_strategy", v.workflow_strategy);
  f.optional("provider_id", v.provider_id);
  f.optional("model", v.model);
  f.optional("assignment_config", v.assignment_config);
  f.optional("use_saved_assignments", v.use_saved_assignments);
  f.optional("auto_summarize", v.auto_summarize);
  f.optional("high_risk", v.high_risk);
  f.optional("project_id", v.project_id);
  // The second test covers a key that was read but left the list unset. Admission treats an unset
  // list differently from an empty one.
  if (f.optional("source_ids", v.source_ids) && v.source_ids) {
    check_max_items(f, "source_ids", v.source_ids->size(), MAX_RUN_SOURCE_IDS);
  }
  f.optional("include_project_history", v.include_project_history);
  f.optional("template_id", v.template_id);
  f.optional("output_contract", v.output_contract);
  if (f.optional("selected_memory_ids", v.selected_memory_ids)) {
    check_max_items(f, "selected_memory_ids", v.selected_memory_ids.size(), MAX_SELECTED_MEMORIES);
    check_unique_items(f, "selected_memory_ids", v.selected_memory_ids, "记忆 ID 不能重复");
  }
  f.optional("readiness_override", v.readiness_override);
  // An absent reason counts as read, so an override sent without one still fails the check below.
  // A reason that was present but unreadable skips both checks and avoids a second complaint about
  // the same field.
  const bool reason_read = !f.has("readiness_override_reason") ||
                           f.optional("readiness_override_reason", v.readiness_override_reason);
  if (reason_read) {
    check_max_length(f, "readiness_override_reason", v.readiness_override_reason,
                     MAX_READINESS_OVERRIDE_REASON_LENGTH);
    check_readiness_override(f, v);
  }
  f.optional("limits", v.limits);
  return v;
}

// Unset optional values keep their keys; a missing assignment config is written as null.
nlohmann::json to_json(const RunCreate& v) {
  return {
      {"question", v.question},
      {"mode", enum_json(v.mode)},
      {"workflow_strategy", enum_json(v.workflow_strategy)},
      {"provider_id", v.provider_id},
      {"model", optional_json(v.model)},
      {"assignment_config", v.assignment_config ? to_json(*v.assignment_config) : nlohmann::json()},
      {"use_saved_assignments", v.use_saved_assignments},
      {"auto_summarize", v.auto_summarize},
      {"high_risk", v.high_risk},
      {"project_id", optional_json(v.project_id)},
      {"source_ids", optional_json(v.source_ids)},
      {"include_project_history", v.include_project_history},
      {"template_id", v.template_id},
      {"output_contract", enum_json(v.output_contract)},
      {"selected_memory_ids", v.selected_memory_ids},
      {"readiness_override", v.readiness_override},
      {"readiness_override_reason", v.readiness_override_reason},
      {"limits", to_json(v.limits)},
  };
}

// Applies the limits and the override rule from from_json, so they are kept in one place.
void validate(const RunCreate& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
