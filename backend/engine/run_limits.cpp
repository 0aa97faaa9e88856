/*
 * Converts a run's budget between its struct and JSON, with the permitted ranges checked on
 * reading.
 */
#include "engine/run_limits.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

RunLimits RunLimits::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunLimits v;
  ObjectFields f(j, r, at);
  // Each limit stands alone: a body holding only max_tokens 5000 keeps 8 model calls and 120
  // seconds, while max_tokens 100 falls below the minimum of 128 and fails the range check.
  if (f.optional("max_model_calls", v.max_model_calls)) {
    check_range(f, "max_model_calls", v.max_model_calls, MIN_RUN_MODEL_CALLS, MAX_RUN_MODEL_CALLS);
  }
  if (f.optional("max_tokens", v.max_tokens)) {
    check_range(f, "max_tokens", v.max_tokens, MIN_RUN_TOKENS, MAX_RUN_TOKENS);
  }
  if (f.optional("timeout_seconds", v.timeout_seconds)) {
    check_range(f, "timeout_seconds", v.timeout_seconds, MIN_RUN_TIMEOUT_SECONDS, MAX_RUN_TIMEOUT_SECONDS);
  }
  return v;
}

nlohmann::json to_json(const RunLimits& v) {
  return {{"max_model_calls", v.max_model_calls},
          {"max_tokens", v.max_tokens},
          {"timeout_seconds", v.timeout_seconds}};
}

void validate(const RunLimits& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
