#pragma once

// Decision records in the database: brief versions, claims, outcome records
// with the claim verdicts they imply, and fork lineage. Every table is
// append-only; state that changes is read from the newest row.

#include "decisions/decision_brief.hpp"
#include "decisions/decision_claims.hpp"
#include "decisions/decision_review.hpp"
#include "decisions/run_fork.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::store {
class Store;
}

namespace veltrin::decisions {

// A refused write; the message says which rule was broken.
class DecisionStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DecisionStore {
 public:
  explicit DecisionStore(store::Store& store) : store_(store) {}

  bool run_exists(std::string_view run_id);

  // Appends one brief version. The same run and version again: answers the
  // stored brief when the content equals (ids and times aside), else fails.
  DecisionBrief create_decision_brief(const DecisionBrief& brief);
  // The highest version of the run's brief.
  std::optional<DecisionBrief> get_decision_brief(std::string_view run_id);

  // The first set of claims of a run is final: later sets answer the stored one.
  std::vector<DecisionClaim> create_decision_claims(const std::vector<DecisionClaim>& claims);
  std::vector<DecisionClaimView> list_decision_claims(std::string_view run_id);

  // Appends the review's outcome record and the claim verdicts it implies,
  // together or not at all.
  DecisionOutcomeRecord append_decision_outcome(const DecisionOutcomeRecord& record);
  std::vector<DecisionOutcomeRecord> list_decision_outcomes(std::string_view run_id);
  std::optional<DecisionReview> latest_decision_review(std::string_view run_id);

  std::optional<RunFork> get_run_fork(std::string_view child_run_id);
  std::vector<RunFork> list_run_forks(std::string_view parent_run_id);
  RunForkLineage get_run_lineage(std::string_view run_id);
  // A run is related to itself, and to every run reachable through forks.
  bool runs_are_related(std::string_view left, std::string_view right);

 private:
  store::Store& store_;
};

}  // namespace veltrin::decisions
