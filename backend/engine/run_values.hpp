#pragma once

// Value sets shared by the run records, stored and sent as their text.

#include "common/enum_text.hpp"
#include "providers/assignment_records.hpp"

#include <array>
#include <string_view>

namespace veltrin::engine {

// Deliberation depth: selects the context budget and the workflow reasoning tier.
enum class Mode { quick, standard, rigorous };

// "sequential": each seat sees the public discussion so far;
// "independent": each seat answers without seeing the others.
enum class WorkflowStrategy { sequential, independent };

enum class RunStatus { queued, running, awaiting_final_input, completed, failed, stopped, cancelled };

enum class OutputContractId {
  general_decision,
  product_review,
  technical_architecture,
  medical_second_opinion,
  legal_risk_review,
  financial_decision_review,
};

// The template a run falls back to, with its display name.
inline constexpr std::string_view DEFAULT_TEMPLATE_ID = "open_discussion";
inline constexpr std::string_view DEFAULT_TEMPLATE_NAME = "开放讨论";

using providers::CURRENT_ASSIGNMENT_SCHEMA_VERSION;
using providers::ReasoningEffort;

}  // namespace veltrin::engine

namespace veltrin {

template <>
struct EnumText<engine::Mode> {
  static constexpr std::array<std::string_view, 3> names{"quick", "standard", "rigorous"};
};

template <>
struct EnumText<engine::WorkflowStrategy> {
  static constexpr std::array<std::string_view, 2> names{"sequential", "independent"};
};

template <>
struct EnumText<engine::RunStatus> {
  static constexpr std::array<std::string_view, 7> names{
      "queued", "running", "awaiting_final_input", "completed", "failed", "stopped", "cancelled"};
};

template <>
struct EnumText<engine::OutputContractId> {
  static constexpr std::array<std::string_view, 6> names{
      "general_decision",       "product_review",    "technical_architecture",
      "medical_second_opinion", "legal_risk_review", "financial_decision_review"};
};

}  // namespace veltrin
