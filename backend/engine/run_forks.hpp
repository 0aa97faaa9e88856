#pragma once

// Forking a completed run: what a new run takes over from its parent and the
// lineage record that links them.

#include "decisions/run_fork.hpp"
#include "engine/run_record.hpp"
#include "store/run_store.hpp"

#include <optional>

namespace veltrin::engine {

// Copies the parent's finished turns and candidates up to the checkpoint into
// the new run, sets where its loop starts, and answers the lineage record.
// Throws RunRequestError with the user's text when reuse would not be safe.
decisions::RunFork prepare_fork(RunRecord& child, const RunRecord& parent, const decisions::RunForkCreate& request);

store::ForkRow fork_row(const decisions::RunFork& fork);

// Publishes "run_fork_created" after the child's first event.
void announce_fork(store::RunStore& runs, const decisions::RunFork& fork);

// The parent's seat and finalizer assignments as a configuration a new run
// can resolve again; none unless all four seats and the finalizer are there.
std::optional<providers::AgentAssignmentsConfig> assignment_config_of(const RunRecord& run);

}  // namespace veltrin::engine
