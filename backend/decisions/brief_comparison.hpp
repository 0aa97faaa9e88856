#pragma once

// Two runs' latest briefs side by side: what changed between them.

#include "decisions/decision_brief.hpp"

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace veltrin::decisions {

struct DecisionBriefComparison {
  std::string left_run_id;
  std::string right_run_id;
  bool related = false;  // connected through fork records
  DecisionBrief left;
  DecisionBrief right;
  // In the order "status", "recommendation", "support", "unresolved", "actions", "assumptions".
  std::vector<std::string> changed_fields;
  bool status_changed = false;
  bool recommendation_changed = false;
  bool support_changed = false;
  std::vector<std::string> unresolved_added;    // on the right only, sorted by code point
  std::vector<std::string> unresolved_removed;  // on the left only, sorted by code point
};

// Throws std::invalid_argument "comparison requires two distinct Runs" when
// both briefs belong to one run.
DecisionBriefComparison compare_briefs(const DecisionBrief& left, const DecisionBrief& right, bool related);

nlohmann::ordered_json to_json(const DecisionBriefComparison& value);

}  // namespace veltrin::decisions
