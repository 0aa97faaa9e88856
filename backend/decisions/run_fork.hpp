#pragma once

// Forks: a new run started from a completed one at a chosen point, reusing
// the seats that already spoke; the immutable record linking child to parent.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/json_value.hpp"
#include "common/random.hpp"
#include "common/validation.hpp"
#include "engine/run_limits.hpp"
#include "engine/run_values.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::decisions {

enum class ForkCheckpoint { before_deliberation, after_seat_1, after_seat_2, after_seat_3, after_seat_4, before_synthesis };

// A fork that cannot be made; the message is the user's text.
class ForkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body of a fork request. Strict.
struct RunForkCreate {
  ForkCheckpoint checkpoint = ForkCheckpoint::before_deliberation;
  std::string reason;         // 3 to 1000
  std::string prompt_append;  // at most 6000
  std::optional<engine::Mode> mode;         // none: the parent's
  std::optional<engine::RunLimits> limits;  // none: the parent's
  bool auto_summarize = false;

  static RunForkCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunForkCreate&, const RunForkCreate&) = default;
};

// The lineage record. Strict; a fork never inherits a high-risk approval.
struct RunFork {
  std::string id = "fork-" + random_uuid();
  std::string parent_run_id;
  std::string child_run_id;
  ForkCheckpoint checkpoint = ForkCheckpoint::before_deliberation;
  std::string reason;
  // Values are strings, integers, booleans or objects of integers.
  JsonValue changed_inputs = JsonValue::object();
  std::vector<std::string> reused_turn_ids;       // at most 100
  std::vector<std::string> regenerated_seat_ids;  // at most 20
  bool approval_inherited = false;
  Timestamp created_at = utc_now();

  static RunFork from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunFork&, const RunFork&) = default;
};

struct RunForkLineage {
  std::optional<RunFork> parent;  // the fork whose child is the run
  std::vector<RunFork> children;  // forks whose parent is the run, oldest first
};

nlohmann::json to_json(const RunForkCreate& value);
// In the order of the fields declared above.
nlohmann::ordered_json to_json(const RunFork& value);
nlohmann::ordered_json to_json(const RunForkLineage& value);
void validate(const RunFork& value);

// How many of the parent's seats a fork at the checkpoint reuses. Throws
// ForkError "父 Run 的席位数量无效" for a count outside 1 to 4 and
// "所选分叉点在父 Run 中不存在" for a checkpoint beyond the parent's seats.
int reusable_seat_count(ForkCheckpoint checkpoint, int participant_count);

// `^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$`
bool is_run_id(std::string_view value);

}  // namespace veltrin::decisions

namespace veltrin {

template <>
struct EnumText<decisions::ForkCheckpoint> {
  static constexpr std::array<std::string_view, 6> names{"before_deliberation", "after_seat_1", "after_seat_2",
                                                          "after_seat_3",        "after_seat_4", "before_synthesis"};
};

}  // namespace veltrin
