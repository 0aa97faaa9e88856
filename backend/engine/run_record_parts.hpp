#pragma once

#include "engine/run_record.hpp"

#include <nlohmann/json_fwd.hpp>

namespace veltrin::engine {

// The run's JSON with every part a writer may keep as text from one save to
// the next left out: the four growing lists as empty arrays (as
// `to_json_without_lists`), and as null `analysis`, `final_decision`,
// `finalizer_assignment` and the large members that rarely change once a run
// has started (`context_snapshot`, `readiness`, `participant_roles`,
// `project_context`, `source_snapshots`, `memory_snapshot`,
// `decision_review`).
nlohmann::json to_json_without_parts(const RunRecord& value);

}  // namespace veltrin::engine
