#pragma once

// The form of a run a history list shows: who, what and how far, without
// the discussion itself.

#include "engine/run_record.hpp"

#include <nlohmann/json_fwd.hpp>

namespace veltrin::engine {

// From the run's full JSON form (to_json of the record).
nlohmann::json run_summary(const nlohmann::json& full_record);
nlohmann::json run_summary(const RunRecord& run);

}  // namespace veltrin::engine
