/*
 * Reads and writes the stored record of a run's context window. Both directions name the same
 * eleven keys, so a new field has to be added to the struct, to the reader and to the writer, or
 * it is lost on a round trip.
 */
#include "engine/context_snapshot.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

ContextSnapshot ContextSnapshot::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ContextSnapshot v;
  ObjectFields f(j, r, at);
  // Each field is read as optional, with the struct's initial values already in place before
  // reading starts.
  f.optional("strategy", v.strategy);
  f.optional("token_budget", v.token_budget);
  f.optional("estimated_tokens", v.estimated_tokens);
  f.optional("included_turns", v.included_turns);
  f.optional("total_turns", v.total_turns);
  f.optional("compacted", v.compacted);
  f.optional("summary", v.summary);
  f.optional("source_tokens", v.source_tokens);
  f.optional("history_tokens", v.history_tokens);
  f.optional("token_estimator", v.token_estimator);
  f.optional("token_estimator_exact", v.token_estimator_exact);
  return v;
}

nlohmann::json to_json(const ContextSnapshot& v) {
  // Values equal to their defaults are written too, so the stored object always shows the full set
  // of keys.
  nlohmann::json j = nlohmann::json::object();
  j["strategy"] = v.strategy;
  j["token_budget"] = v.token_budget;
  j["estimated_tokens"] = v.estimated_tokens;
  j["included_turns"] = v.included_turns;
  j["total_turns"] = v.total_turns;
  j["compacted"] = v.compacted;
  j["summary"] = v.summary;
  j["source_tokens"] = v.source_tokens;
  j["history_tokens"] = v.history_tokens;
  j["token_estimator"] = v.token_estimator;
  j["token_estimator_exact"] = v.token_estimator_exact;
  return j;
}

void validate(const ContextSnapshot& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
