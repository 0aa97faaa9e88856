/*
 * Maps a run's mode to its reasoning effort; a value outside the three cases falls past the switch
 * to high.
 */
#include "engine/workflow_tier.hpp"

namespace veltrin::engine {

ReasoningEffort workflow_effort(Mode mode) {
  switch (mode) {
    case Mode::quick:
      return ReasoningEffort::low;
    case Mode::standard:
      return ReasoningEffort::high;
    case Mode::rigorous:
      return ReasoningEffort::ultra;
  }
  return ReasoningEffort::high;
}

}  // namespace veltrin::engine
