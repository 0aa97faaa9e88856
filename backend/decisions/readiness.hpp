#pragma once

#include "decisions/readiness_records.hpp"

#include <string_view>

namespace veltrin::decisions {

// Questions at most this long (in characters) count as simple answers.
inline constexpr std::size_t MAX_SIMPLE_ANSWER_LENGTH = 30;
// A goal needs at least this many characters to be discussed.
inline constexpr std::size_t MIN_GOAL_LENGTH = 8;

// Labels the question, runs the five readiness checks, gathers clarification
// questions and recommends a mode. `high_risk` is the request's own flag; a
// detected risk domain makes the question high risk as well.
DecisionReadiness analyze_readiness(std::string_view question, bool high_risk = false);

// True exactly when the question names a risk domain: such a question may
// run only under high-risk control.
bool question_requires_high_risk_control(std::string_view question);

}  // namespace veltrin::decisions
