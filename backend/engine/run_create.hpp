#pragma once

#include "common/validation.hpp"
#include "engine/run_limits.hpp"
#include "engine/run_values.hpp"
#include "providers/assignment_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

inline constexpr std::size_t MIN_QUESTION_LENGTH = 3;
inline constexpr std::size_t MAX_QUESTION_LENGTH = 12000;
inline constexpr std::size_t MAX_RUN_SOURCE_IDS = 20;
inline constexpr std::size_t MAX_SELECTED_MEMORIES = 20;
inline constexpr std::size_t MAX_READINESS_OVERRIDE_REASON_LENGTH = 1000;
inline constexpr std::size_t MIN_READINESS_OVERRIDE_REASON_LENGTH = 3;
inline constexpr std::string_view READINESS_OVERRIDE_REASON_REQUIRED = "继续准备度不足的 Run 时必须说明原因";

// Body of the request that starts a run.
struct RunCreate {
  std::string question;  // required, 3 to 12000 characters
  Mode mode = Mode::standard;
  WorkflowStrategy workflow_strategy = WorkflowStrategy::sequential;
  // Provider of every seat when no assignment configuration is given.
  std::string provider_id = "mock";
  std::optional<std::string> model;  // none: the provider's default model
  std::optional<providers::AgentAssignmentsConfig> assignment_config;
  // With no assignment_config, use the saved configuration.
  bool use_saved_assignments = false;
  // Summarise right after the last seat instead of waiting for the user.
  bool auto_summarize = false;
  bool high_risk = false;
  std::optional<std::string> project_id;
  std::optional<std::vector<std::string>> source_ids;  // at most 20; none: the project's first 20
  bool include_project_history = true;
  std::string template_id = std::string(DEFAULT_TEMPLATE_ID);
  OutputContractId output_contract = OutputContractId::general_decision;
  std::vector<std::string> selected_memory_ids;  // at most 20
  // The user goes on although the readiness check found gaps; then a reason
  // of at least 3 characters (white space around it not counted) is required.
  bool readiness_override = false;
  std::string readiness_override_reason;  // at most 1000 characters
  RunLimits limits;

  static RunCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunCreate&, const RunCreate&) = default;
};

nlohmann::json to_json(const RunCreate& value);
void validate(const RunCreate& value);

}  // namespace veltrin::engine
