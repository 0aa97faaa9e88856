#pragma once

#include "common/json_value.hpp"
#include "common/validation.hpp"
#include "engine/usage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

// The run's final answer, written by the synthesis.
struct FinalDecision {
  std::string final_answer;  // required
  std::vector<std::string> key_reasons;
  std::vector<std::string> verified_claims;
  std::vector<std::string> partially_verified_claims;
  std::vector<std::string> contradicted_claims;
  std::vector<std::string> unverified_claims;
  std::vector<std::string> disagreements;
  std::vector<std::string> risks_and_limitations;
  // Required JSON object with keys "level" and "explanation".
  JsonValue confidence = JsonValue::object();
  std::vector<std::string> sources;
  // Required JSON object: "provider", "protocol", "model", "used_ccswitch",
  // "degraded", "seat_providers" (objects with "role", "provider", "model").
  JsonValue provider_summary = JsonValue::object();
  UsageSummary usage;  // required; the run's usage at synthesis time

  static FinalDecision from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const FinalDecision&, const FinalDecision&) = default;
};

nlohmann::json to_json(const FinalDecision& value);
void validate(const FinalDecision& value);

}  // namespace veltrin::engine
