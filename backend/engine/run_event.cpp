/*
 * Converts one run event between its struct and a JSON object. Reading starts from a default event
 * and checks bounds as it goes, writing emits the full set of keys, and validation adds no rules
 * of its own.
 */
#include "engine/run_event.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

RunEvent RunEvent::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunEvent v;
  ObjectFields f(j, r, at);
  f.required("event_id", v.event_id);
  // The check runs only when optional reports a value; otherwise the default 0 stands, which
  // already meets the bound.
  if (f.optional("sequence", v.sequence)) check_at_least(f, "sequence", v.sequence, std::int64_t{0});
  f.required("run_id", v.run_id);
  f.required("type", v.type);
  f.required("stage", v.stage);
  f.required("message", v.message);
  if (f.optional("progress", v.progress)) check_range(f, "progress", v.progress, 0, MAX_EVENT_PROGRESS);
  if (f.optional("data", v.data)) check_object(f, "data", v.data);
  f.optional("created_at", v.created_at);
  return v;
}

nlohmann::json to_json(const RunEvent& v) {
  nlohmann::json j = nlohmann::json::object();
  j["event_id"] = v.event_id;
  j["sequence"] = v.sequence;
  j["run_id"] = v.run_id;
  j["type"] = v.type;
  j["stage"] = v.stage;
  j["message"] = v.message;
  j["progress"] = v.progress;
  j["data"] = *v.data;
  j["created_at"] = timestamp_json(v.created_at);
  return j;
}

void validate(const RunEvent& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
