#pragma once

#include "engine/run_record.hpp"

#include <nlohmann/json_fwd.hpp>

namespace veltrin::engine {

// The run's JSON with every part a writer may keep as text from one save to
// the next left out: the four growing lists as empty arrays (as
// `to_json_without_lists`) and `analysis`, `final_decision` and
// `finalizer_assignment` as null.
nlohmann::json to_json_without_parts(const RunRecord& value);

}  // namespace veltrin::engine
