#include "engine/context_snapshot.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

ContextSnapshot ContextSnapshot::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ContextSnapshot v;
  ObjectFields f(j, r, at);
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
  return {
      {"strategy", v.strategy},
      {"token_budget", v.token_budget},
      {"estimated_tokens", v.estimated_tokens},
      {"included_turns", v.included_turns},
      {"total_turns", v.total_turns},
      {"compacted", v.compacted},
      {"summary", v.summary},
      {"source_tokens", v.source_tokens},
      {"history_tokens", v.history_tokens},
      {"token_estimator", v.token_estimator},
      {"token_estimator_exact", v.token_estimator_exact},
  };
}

void validate(const ContextSnapshot& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
