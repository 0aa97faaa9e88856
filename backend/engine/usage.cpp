/*
 * Carries usage counters to and from JSON under the same six keys, so a key renamed in one
 * direction must be renamed in the other.
 */
#include "engine/usage.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

UsageSummary UsageSummary::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  UsageSummary v;
  ObjectFields f(j, r, at);
  // Reading starts from zero counts and no cost.
  f.optional("model_calls", v.model_calls);
  f.optional("tool_calls", v.tool_calls);
  f.optional("input_tokens", v.input_tokens);
  f.optional("output_tokens", v.output_tokens);
  f.optional("estimated_cost", v.estimated_cost);
  f.optional("duration_ms", v.duration_ms);
  return v;
}

nlohmann::json to_json(const UsageSummary& v) {
  nlohmann::json j = nlohmann::json::object();
  j["model_calls"] = v.model_calls;
  j["tool_calls"] = v.tool_calls;
  j["input_tokens"] = v.input_tokens;
  j["output_tokens"] = v.output_tokens;
  // The key is written even when the cost is unset.
  j["estimated_cost"] = optional_json(v.estimated_cost);
  j["duration_ms"] = v.duration_ms;
  return j;
}

// Adds no rule of its own, such as a range for the counts.
void validate(const UsageSummary& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
