#pragma once

// Freezing a run's synthesis into a decision brief, without a model call.

#include "decisions/decision_brief.hpp"
#include "engine/run_record.hpp"

#include <stdexcept>

namespace veltrin::decisions {

// The run cannot yield a brief: no final answer, or a value beyond a bound.
class BriefBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seat agreement is read only from the stance a turn opens with.
inline constexpr std::string_view AGREE_MARKERS[] = {"表态：认同", "表态:认同"};
inline constexpr std::string_view PARTIAL_MARKERS[] = {"表态：部分认同", "表态:部分认同"};
inline constexpr std::string_view OPPOSE_MARKERS[] = {"表态：反驳", "表态:反驳"};

// A new brief (version 1, schema 2) for the run. Pure. Throws
// BriefBuildError "DecisionBrief requires a persisted final decision" without
// a non-blank final answer, and ValidationError when a value breaks a bound;
// nothing is shortened but the recommendation excerpt of the first action.
DecisionBrief build_decision_brief(const engine::RunRecord& run);

// Trims each entry, drops blanks and repeats, keeps first-occurrence order.
std::vector<std::string> deduplicate_texts(const std::vector<std::string>& items);

}  // namespace veltrin::decisions
