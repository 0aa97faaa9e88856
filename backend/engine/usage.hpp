#pragma once

#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

// Usage counters of a run or of one answer.
struct UsageSummary {
  std::int64_t model_calls = 0;  // counted before each call is sent
  std::int64_t tool_calls = 0;
  std::int64_t input_tokens = 0;   // as the backends reported them
  std::int64_t output_tokens = 0;  // as the backends reported them
  std::optional<double> estimated_cost;
  // Wall time of every background task that worked on the run.
  std::int64_t duration_ms = 0;

  static UsageSummary from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

nlohmann::json to_json(const UsageSummary& value);
void validate(const UsageSummary& value);

}  // namespace veltrin::engine
