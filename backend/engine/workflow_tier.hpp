#pragma once

#include "engine/run_values.hpp"

namespace veltrin::engine {

// The run's workflow reasoning tier for its mode: the run's reasoning effort
// and the effort of default seat assignments. "quick" -> "low",
// "standard" -> "high", "rigorous" -> "ultra".
ReasoningEffort workflow_effort(Mode mode);

}  // namespace veltrin::engine
