#pragma once

// An event as the engine publishes one, for the run store's tests.

#include "common/random.hpp"
#include "engine/run_event.hpp"

#include <string>

namespace veltrin::store::testing {

inline engine::RunEvent make_event(const std::string& run_id, const std::string& type = "agent_turn_completed") {
  engine::RunEvent event;
  event.event_id = random_uuid();
  event.run_id = run_id;
  event.type = type;
  event.stage = "discussion";
  event.message = "消息";
  event.progress = 10;
  return event;
}

}  // namespace veltrin::store::testing
