/*
 * Converts discussion requests and public turns between their structs and JSON. Reading fills a
 * default-constructed struct field by field through ObjectFields, writing emits each declared key,
 * and validation goes through the same reading rules instead of keeping a second set. A new field
 * therefore has to be added to both the reader and the writer of its type.
 */
#include "engine/discussion.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

DiscussionAction DiscussionAction::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DiscussionAction v;
  ObjectFields f(j, r, at);
  f.optional("action", v.action);
  // The length is checked only when a message was read; one of exactly 6000 characters still
  // passes.
  if (f.optional("message", v.message)) {
    check_max_length(f, "message", v.message, MAX_DISCUSSION_MESSAGE_LENGTH);
  }
  f.optional("target_agent", v.target_agent);
  return v;
}

nlohmann::json to_json(const DiscussionAction& v) {
  return {{"action", enum_json(v.action)},
          {"message", v.message},
          {"target_agent", optional_json(v.target_agent)}};
}

// The struct presets speaker_type to agent, yet the key is required, so a turn has to name its
// speaker type. created_at starts at the current time and is replaced when the record supplies
// one.
DiscussionTurn DiscussionTurn::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DiscussionTurn v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.required("speaker_type", v.speaker_type);
  f.required("speaker_id", v.speaker_id);
  f.required("speaker_name", v.speaker_name);
  f.optional("role_label", v.role_label);
  f.required("content", v.content);
  f.optional("provider_id", v.provider_id);
  f.optional("provider_name", v.provider_name);
  f.optional("model", v.model);
  f.optional("round", v.round);
  f.optional("stage", v.stage);
  f.optional("reused_from_run_id", v.reused_from_run_id);
  f.optional("created_at", v.created_at);
  return v;
}

nlohmann::json to_json(const DiscussionTurn& v) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = v.id;
  j["speaker_type"] = enum_json(v.speaker_type);
  j["speaker_id"] = v.speaker_id;
  j["speaker_name"] = v.speaker_name;
  j["role_label"] = v.role_label;
  j["content"] = v.content;
  j["provider_id"] = optional_json(v.provider_id);
  j["provider_name"] = optional_json(v.provider_name);
  j["model"] = optional_json(v.model);
  j["round"] = v.round;
  j["stage"] = enum_json(v.stage);
  j["reused_from_run_id"] = optional_json(v.reused_from_run_id);
  j["created_at"] = timestamp_json(v.created_at);
  return j;
}

void validate(const DiscussionAction& value) { validate_by_reading(value); }
void validate(const DiscussionTurn& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
