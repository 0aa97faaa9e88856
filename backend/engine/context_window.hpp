#pragma once

// The user-side prompt a seat or the summary seat receives: the question, the
// public discussion and the run's extras, fitted to the token budget of the
// run's mode by deterministic clipping.

#include "engine/context_snapshot.hpp"
#include "engine/discussion.hpp"
#include "engine/run_values.hpp"
#include "engine/token_estimator.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrin::engine {

struct ModeContextBudget {
  Mode mode;
  std::int64_t tokens;
};

inline constexpr std::array<ModeContextBudget, 3> MODE_CONTEXT_BUDGETS{{
    {Mode::quick, 1800},
    {Mode::standard, 4000},
    {Mode::rigorous, 7000},
}};

// Below this the dialogue cannot hold its headings and the question.
inline constexpr std::int64_t MIN_DIALOGUE_BUDGET = 120;

std::int64_t context_budget(Mode mode);
// By the mode's text; an unknown mode gets the "standard" budget.
std::int64_t context_budget(std::string_view mode);

struct ContextWindow {
  std::string prompt;
  std::string summary;  // excerpt of the older turns; empty when nothing was compacted
  std::int64_t token_budget = 0;
  std::int64_t estimated_tokens = 0;  // of `prompt`
  // Distinct turns the excerpt, the recent section and the latest user
  // interjection were built from.
  std::int64_t included_turns = 0;
  std::int64_t total_turns = 0;
  bool compacted = false;      // anything was cut
  std::int64_t source_tokens = 0;   // evidence included
  std::int64_t history_tokens = 0;  // project context included
  std::string token_estimator = std::string(CONSERVATIVE_ESTIMATOR_NAME);
  bool token_estimator_exact = false;
};

// "name（role）：content"; the content head-truncated to `content_limit`.
std::string turn_line(const DiscussionTurn& turn, std::optional<std::int64_t> content_limit = std::nullopt,
                      const TokenEstimator& estimator = conservative_token_estimator());

// The question and the discussion within `budget`. A discussion that does
// not fit is compacted to an excerpt of older turns, the newest turns and
// the latest user interjection, which is never dropped. Throws
// std::invalid_argument for a budget below MIN_DIALOGUE_BUDGET.
ContextWindow build_dialogue_context(std::string_view question, std::span<const DiscussionTurn> turns,
                                     std::int64_t budget,
                                     const TokenEstimator& estimator = conservative_token_estimator());

// The dialogue preceded by the project context and the source evidence,
// which take their shares of the budget first and leave the rest to the
// dialogue.
ContextWindow build_context_window(std::string_view question, std::span<const DiscussionTurn> turns,
                                   std::int64_t budget, std::string_view evidence_text = {},
                                   std::string_view project_context = {},
                                   const TokenEstimator& estimator = conservative_token_estimator());

// The figures a run keeps of the last window built for it.
ContextSnapshot context_snapshot_of(const ContextWindow& window);

}  // namespace veltrin::engine
