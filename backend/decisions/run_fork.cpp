/*
 * Reads fork requests and lineage records from JSON, writes them back, and works out how many
 * parent seats a fork takes over. Both readers walk their fields through ObjectFields, add the
 * length, pattern and value checks after each read, and end by rejecting unknown keys. Bad input
 * is reported on the reader under its field, while an impossible checkpoint is thrown as a
 * ForkError.
 */
#include "decisions/run_fork.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::decisions {

namespace {

// Two to 128 characters, so a lone letter fails. The first must be a lowercase letter or digit:
// "f-" passes, "-f" and "F1" do not.
bool is_fork_id(std::string_view value) {
  if (value.size() < 2 || value.size() > 128) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

// Objects are accepted one level deep. An empty object passes because the loop finds nothing to
// refuse; null, arrays and fractional numbers fail, and so does {"a": true}, since a boolean
// counts as an integer only at the top level of neither test.
bool is_changed_input(const nlohmann::json& value) {
  if (value.is_string() || value.is_boolean() || value.is_number_integer()) return true;
  if (!value.is_object()) return false;
  for (const auto& item : value) {
    if (!item.is_number_integer()) return false;
  }
  return true;
}

}  // namespace

// Looser than is_fork_id: uppercase letters are allowed and a single character is enough.
bool is_run_id(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

RunForkCreate RunForkCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunForkCreate v;
  ObjectFields f(j, r, at);
  f.optional("checkpoint", v.checkpoint);
  // The length is checked only when the read returns true, so the check never runs on a value that
  // was not read.
  if (f.required("reason", v.reason)) check_length(f, "reason", v.reason, 3, 1000);
  if (f.optional("prompt_append", v.prompt_append)) check_max_length(f, "prompt_append", v.prompt_append, 6000);
  f.optional("mode", v.mode);
  f.optional("limits", v.limits);
  f.optional("auto_summarize", v.auto_summarize);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const RunForkCreate& v) {
  // An unset mode or limits is written as an explicit null, so the keys are present in every
  // output.
  return {{"checkpoint", enum_json(v.checkpoint)},
          {"reason", v.reason},
          {"prompt_append", v.prompt_append},
          {"mode", v.mode ? enum_json(*v.mode) : nlohmann::json()},
          {"limits", v.limits ? engine::to_json(*v.limits) : nlohmann::json()},
          {"auto_summarize", v.auto_summarize}};
}

RunFork RunFork::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunFork v;
  ObjectFields f(j, r, at);
  // Without an id in the input, the record keeps the random one its member initializer made.
  if (f.optional("id", v.id) && !is_fork_id(v.id)) {
    f.fail("id", "应匹配 ^[a-z0-9][a-z0-9_-]{1,127}$", "string_pattern_mismatch");
  }
  if (f.required("parent_run_id", v.parent_run_id) && !is_run_id(v.parent_run_id)) {
    f.fail("parent_run_id", "应匹配 ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$", "string_pattern_mismatch");
  }
  if (f.required("child_run_id", v.child_run_id) && !is_run_id(v.child_run_id)) {
    f.fail("child_run_id", "应匹配 ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$", "string_pattern_mismatch");
  }
  f.required("checkpoint", v.checkpoint);
  if (f.required("reason", v.reason)) check_length(f, "reason", v.reason, 3, 1000);
  if (f.optional("changed_inputs", v.changed_inputs)) {
    check_object(f, "changed_inputs", v.changed_inputs);
    // check_object reports a value of the wrong kind; this guard keeps the loop from treating such
    // a value as a set of entries.
    if (v.changed_inputs.is_object()) {
      for (auto it = v.changed_inputs->begin(); it != v.changed_inputs->end(); ++it) {
        if (!is_changed_input(it.value())) {
          // Reported on the reader directly, because the path has to go one level below the field,
          // down to the offending key.
          r.fail(child_path(child_path(at, std::string("changed_inputs")), it.key()),
                 "应为字符串、整数、布尔值或整数对象", "value_error");
        }
      }
    }
  }
  if (f.optional("reused_turn_ids", v.reused_turn_ids)) {
    check_max_items(f, "reused_turn_ids", v.reused_turn_ids.size(), 100);
  }
  if (f.optional("regenerated_seat_ids", v.regenerated_seat_ids)) {
    check_max_items(f, "regenerated_seat_ids", v.regenerated_seat_ids.size(), 20);
  }
  // Absent and false both pass; true is the one value refused, so no stored fork can claim its
  // parent's approval.
  if (f.optional("approval_inherited", v.approval_inherited) && v.approval_inherited) {
    f.fail("approval_inherited", "应为 false", "literal_error");
  }
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const RunFork& v) {
  return {{"id", v.id},
          {"parent_run_id", v.parent_run_id},
          {"child_run_id", v.child_run_id},
          {"checkpoint", enum_json(v.checkpoint)},
          {"reason", v.reason},
          {"changed_inputs", *v.changed_inputs},
          {"reused_turn_ids", v.reused_turn_ids},
          {"regenerated_seat_ids", v.regenerated_seat_ids},
          {"approval_inherited", v.approval_inherited},
          {"created_at", format_iso(v.created_at)}};
}

nlohmann::ordered_json to_json(const RunForkLineage& v) {
  return {{"parent", optional_record_json(v.parent)}, {"children", list_json(v.children)}};
}

void validate(const RunFork& value) { validate_by_reading(value); }

int reusable_seat_count(ForkCheckpoint checkpoint, int participant_count) {
  // Checked first because before_synthesis returns the count itself and would otherwise let a 0 or
  // a 5 through.
  if (participant_count < 1 || participant_count > 4) throw ForkError("父 Run 的席位数量无效");
  int count = 0;
  switch (checkpoint) {
    case ForkCheckpoint::before_deliberation: count = 0; break;
    case ForkCheckpoint::after_seat_1: count = 1; break;
    case ForkCheckpoint::after_seat_2: count = 2; break;
    case ForkCheckpoint::after_seat_3: count = 3; break;
    case ForkCheckpoint::after_seat_4: count = 4; break;
    case ForkCheckpoint::before_synthesis: count = participant_count; break;
  }
  // With three participants, after_seat_3 and before_synthesis both give 3, while after_seat_4
  // gives 4 and is refused here.
  if (count > participant_count) throw ForkError("所选分叉点在父 Run 中不存在");
  return count;
}

}  // namespace veltrin::decisions
