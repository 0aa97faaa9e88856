#pragma once

#include "common/clock.hpp"
#include "common/json_value.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

inline constexpr int MAX_EVENT_PROGRESS = 100;

// One entry of a run's event log.
struct RunEvent {
  // Required: a random UUID, "seed-<run id>" for a run's first event,
  // "fork-<run id>" for a fork's creation event.
  std::string event_id;
  // Position in the global event order, assigned by the store on append.
  std::int64_t sequence = 0;  // at least 0
  std::string run_id;         // required
  std::string type;           // required; event kind
  std::string stage;          // required
  std::string message;        // required; user-facing text
  int progress = 0;           // 0 to 100
  JsonValue data = JsonValue::object();  // kind-specific payload, a JSON object
  Timestamp created_at = utc_now();

  static RunEvent from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

nlohmann::json to_json(const RunEvent& value);
void validate(const RunEvent& value);

}  // namespace veltrin::engine
