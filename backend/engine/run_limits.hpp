#pragma once

#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

inline constexpr int MIN_RUN_MODEL_CALLS = 1;
inline constexpr int MAX_RUN_MODEL_CALLS = 50;
inline constexpr int MIN_RUN_TOKENS = 128;
inline constexpr int MAX_RUN_TOKENS = 100000;
inline constexpr int MIN_RUN_TIMEOUT_SECONDS = 1;
inline constexpr int MAX_RUN_TIMEOUT_SECONDS = 900;

// The budget of one run.
struct RunLimits {
  // Upstream generate calls the run may make, fallback retries included.
  int max_model_calls = 8;
  // Input plus output tokens the run may consume.
  int max_tokens = 40000;
  // Upper bound on the wait for one seat's answer; the seat's own assignment
  // timeout may shorten it.
  int timeout_seconds = 120;

  static RunLimits from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunLimits&, const RunLimits&) = default;
};

nlohmann::json to_json(const RunLimits& value);
void validate(const RunLimits& value);

}  // namespace veltrin::engine
