/*
 * Defines the record that describes a question, its JSON conversions and the text names of the
 * question types. The initialisers double as the values for optional keys absent from JSON, so
 * changing one also changes how shorter records are read.
 */
#pragma once

#include "common/enum_text.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

// The order must match the names array in EnumText below; insert or move an enumerator in both
// places.
enum class QuestionType { coding, mathematical, current_factual, definition, decision, open_ended };

// Deterministic analysis of the question, which decides the seats that speak.
struct QuestionAnalysis {
  QuestionType question_type = QuestionType::open_ended;  // required
  bool needs_realtime = false;
  bool needs_web = false;
  bool needs_external_evidence = false;
  bool needs_code_execution = false;
  bool needs_math = false;
  bool needs_file = false;
  // At least one risk domain was detected; their ids follow.
  bool high_risk_domain = false;
  // Parallel to the flag above: the analyzer sets the flag exactly when this list is not empty,
  // but reading from JSON does not compare the two.
  std::vector<std::string> high_risk_domains;
  bool faulty_premise = false;
  bool suitable_for_multi_agent = true;
  int recommended_agents = 3;
  std::string recommended_mode = "standard";
  int expected_model_calls = 8;
  int expected_token_limit = 40000;
  int expected_tool_calls = 0;
  double confidence = 0.5;  // 0 to 1
  std::vector<std::string> reasons;
  // One seat plus the summary seat.
  bool short_task_route = false;

  static QuestionAnalysis from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const QuestionAnalysis&, const QuestionAnalysis&) = default;
};

nlohmann::json to_json(const QuestionAnalysis& value);
void validate(const QuestionAnalysis& value);

}  // namespace veltrin::engine

namespace veltrin {

// Names go by position: coding is 0 and open_ended is 5, so the array needs one entry per
// enumerator.
template <>
struct EnumText<engine::QuestionType> {
  static constexpr std::array<std::string_view, 6> names{"coding",     "mathematical", "current_factual",
                                                          "definition", "decision",     "open_ended"};
};

}  // namespace veltrin
