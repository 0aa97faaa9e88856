#pragma once

#include "engine/question_analysis.hpp"
#include "engine/run_values.hpp"

#include <string_view>

namespace veltrin::engine {

inline constexpr int DEFAULT_ANALYSIS_TOKEN_LIMIT = 40000;

// Questions longer than this are never treated as a plain calculation.
inline constexpr std::size_t MAX_CALCULATION_LENGTH = 120;
// Questions longer than this are never treated as a short definition.
inline constexpr std::size_t MAX_DEFINITION_LENGTH = 80;

// Seats that speak on the short-task route and on the full table.
inline constexpr int SHORT_TASK_AGENTS = 1;
inline constexpr int FULL_TABLE_AGENTS = 4;

// Analyses a question by cue words and expression patterns, without a model
// call, and routes it: a quick-mode question that is safely a short
// definition or a plain calculation gets one seat plus the summary seat,
// every other question the full table. `token_limit` is the run's budget.
QuestionAnalysis analyze_question(std::string_view question, Mode mode,
                                  int token_limit = DEFAULT_ANALYSIS_TOKEN_LIMIT);

}  // namespace veltrin::engine
