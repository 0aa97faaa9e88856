/*
 * Compares two briefs of different runs and reports the differences as flags, a list of changed
 * field names and the issue texts gained or lost. compare_briefs reduces each brief's unresolved
 * issues to a sorted set of texts and subtracts the sets in both directions. to_json writes the
 * result together with both full briefs.
 */
#include "decisions/brief_comparison.hpp"

#include "common/json_record_reader.hpp"

#include <algorithm>
#include <set>

namespace veltrin::decisions {

namespace {

// UTF-8 byte order is code point order.
std::set<std::string> issue_set(const DecisionBrief& brief) {
  // Only the text counts: issues that differ just in id, blocking flag or positions are equal
  // here, and repeats collapse.
  std::set<std::string> texts;
  for (const UnresolvedIssue& issue : brief.unresolved) texts.insert(issue.issue);
  return texts;
}

// std::set_difference needs both ranges sorted alike, which std::set provides. {a, b} without {b,
// c} gives {a}.
std::vector<std::string> difference(const std::set<std::string>& from, const std::set<std::string>& without) {
  std::vector<std::string> result;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(result));
  return result;
}

}  // namespace

DecisionBriefComparison compare_briefs(const DecisionBrief& left, const DecisionBrief& right, bool related) {
  if (left.run_id == right.run_id) throw std::invalid_argument("comparison requires two distinct Runs");
  DecisionBriefComparison c;
  c.left_run_id = left.run_id;
  c.right_run_id = right.run_id;
  c.related = related;
  c.left = left;
  c.right = right;
  c.status_changed = left.status != right.status;
  c.recommendation_changed = left.recommendation != right.recommendation;
  c.support_changed = left.support != right.support;
  const std::set<std::string> left_issues = issue_set(left);
  const std::set<std::string> right_issues = issue_set(right);
  c.unresolved_added = difference(right_issues, left_issues);
  c.unresolved_removed = difference(left_issues, right_issues);
  if (c.status_changed) c.changed_fields.emplace_back("status");
  if (c.recommendation_changed) c.changed_fields.emplace_back("recommendation");
  if (c.support_changed) c.changed_fields.emplace_back("support");
  if (left_issues != right_issues) c.changed_fields.emplace_back("unresolved");
  // Unlike issues, these are compared as whole vectors, so a changed order counts as a change too.
  if (left.actions != right.actions) c.changed_fields.emplace_back("actions");
  if (left.assumptions != right.assumptions) c.changed_fields.emplace_back("assumptions");
  return c;
}

nlohmann::ordered_json to_json(const DecisionBriefComparison& v) {
  return {{"left_run_id", v.left_run_id},
          {"right_run_id", v.right_run_id},
          {"related", v.related},
          {"left", to_json(v.left)},
          {"right", to_json(v.right)},
          {"changed_fields", v.changed_fields},
          {"status_changed", v.status_changed},
          {"recommendation_changed", v.recommendation_changed},
          {"support_changed", v.support_changed},
          {"unresolved_added", v.unresolved_added},
          {"unresolved_removed", v.unresolved_removed}};
}

}  // namespace veltrin::decisions
