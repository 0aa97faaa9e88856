#pragma once

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/random.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::decisions {

inline constexpr std::string_view READINESS_RULES_VERSION = "decision-readiness-v1";
inline constexpr std::string_view READINESS_OVERRIDE_ID_PREFIX = "readiness-override-";
inline constexpr std::string_view READINESS_OVERRIDE_ACTOR = "user";
inline constexpr std::size_t MIN_OVERRIDE_REASON_LENGTH = 3;
inline constexpr std::size_t MAX_OVERRIDE_REASON_LENGTH = 1000;

enum class TaskLabel {
  simple_answer,
  decision,
  analysis,
  creative,
  needs_current_data,
  needs_external_evidence,
  needs_calculation,
  high_risk,
};

enum class ReadinessCheckId {
  goal_defined,
  constraints_defined,
  options_defined,
  success_criteria_defined,
  critical_facts_available,
};

enum class CheckStatus { pass, warning, fail };

// How much deliberation the question deserves.
enum class RecommendedMode { direct, quick_veltrin, full_veltrin, high_risk_veltrin };

struct ReadinessCheck {
  ReadinessCheckId id = ReadinessCheckId::goal_defined;
  CheckStatus status = CheckStatus::pass;
  std::string message;

  static ReadinessCheck from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ReadinessCheck&, const ReadinessCheck&) = default;
};

// Whether a question is ready for deliberation, computed before a run and
// stored with it.
struct DecisionReadiness {
  bool ready = false;
  std::vector<TaskLabel> task_labels;
  std::vector<ReadinessCheck> checks;
  std::vector<std::string> clarification_questions;
  RecommendedMode recommended_mode = RecommendedMode::quick_veltrin;
  std::string rules_version = std::string(READINESS_RULES_VERSION);

  static DecisionReadiness from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionReadiness&, const DecisionReadiness&) = default;
};

// The user's reason for starting a run whose readiness was not met; at most
// one per run, written with the run and never changed.
struct ReadinessOverride {
  std::string id = std::string(READINESS_OVERRIDE_ID_PREFIX) + random_uuid();
  std::string run_id;
  std::string reason;  // 3 to 1000 characters
  DecisionReadiness readiness;
  std::string actor = std::string(READINESS_OVERRIDE_ACTOR);
  Timestamp created_at = utc_now();

  // Strict: undeclared keys are refused.
  static ReadinessOverride from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ReadinessOverride&, const ReadinessOverride&) = default;
};

// The body of a readiness check before a run. Strict.
struct ReadinessRequest {
  std::string question;  // 3 to 12000 characters
  bool high_risk = false;

  static ReadinessRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ReadinessRequest&, const ReadinessRequest&) = default;
};

// The override of a new run: the reason without surrounding white space and
// the readiness computed for the run. Throws ValidationError when the
// trimmed reason is shorter than 3 or longer than 1000 characters.
ReadinessOverride make_readiness_override(std::string run_id, std::string_view reason, DecisionReadiness readiness);

nlohmann::json to_json(const ReadinessCheck& value);
nlohmann::json to_json(const DecisionReadiness& value);
nlohmann::json to_json(const ReadinessOverride& value);
void validate(const DecisionReadiness& value);
void validate(const ReadinessOverride& value);

}  // namespace veltrin::decisions

namespace veltrin {

template <>
struct EnumText<decisions::TaskLabel> {
  static constexpr std::array<std::string_view, 8> names{
      "simple_answer",      "decision",         "analysis",          "creative", "needs_current_data",
      "needs_external_evidence", "needs_calculation", "high_risk"};
};

template <>
struct EnumText<decisions::ReadinessCheckId> {
  static constexpr std::array<std::string_view, 5> names{"goal_defined", "constraints_defined", "options_defined",
                                                          "success_criteria_defined", "critical_facts_available"};
};

template <>
struct EnumText<decisions::CheckStatus> {
  static constexpr std::array<std::string_view, 3> names{"pass", "warning", "fail"};
};

template <>
struct EnumText<decisions::RecommendedMode> {
  static constexpr std::array<std::string_view, 4> names{"direct", "quick_veltrin", "full_veltrin",
                                                          "high_risk_veltrin"};
};

}  // namespace veltrin
