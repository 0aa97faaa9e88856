#pragma once

#include "engine/run_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>

namespace veltrin::engine {

// The run's JSON with every part a writer may keep as text from one save to
// the next left out: the four growing lists as empty arrays (as
// `to_json_without_lists`), and as null `analysis`, `final_decision`,
// `finalizer_assignment` and the large members that rarely change once a run
// has started (`context_snapshot`, `readiness`, `participant_roles`,
// `project_context`, `source_snapshots`, `memory_snapshot`,
// `decision_review`).
nlohmann::json to_json_without_parts(const RunRecord& value);

// One top-level member of the run's JSON outside those parts: its key, its
// JSON, and how to tell and copy its value, so a writer can keep a member's
// text for as long as its value is unchanged.
struct RunHeadMember {
  const char* key;
  nlohmann::json (*json)(const RunRecord&);
  bool (*same)(const RunRecord&, const RunRecord&);
  void (*copy)(RunRecord& to, const RunRecord& from);
};

// Every such member; `to_json_without_parts` is made from them.
std::span<const RunHeadMember> run_head_members();

}  // namespace veltrin::engine
