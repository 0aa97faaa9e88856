/*
 * Reads a run from JSON and writes it back at three levels of detail. to_json_without_parts writes
 * the head members from one table and puts placeholders where the rest belongs,
 * to_json_without_lists fills in the ten parts on top of that, and to_json adds the four growing
 * lists. from_json reads the whole set, so a new member has to be added there and to exactly one
 * of the three levels, or it will not survive a round trip. The table also carries a compare and a
 * copy function for each head member.
 */
#include "engine/run_record.hpp"

#include "common/json_record_reader.hpp"
#include "engine/run_record_parts.hpp"

namespace veltrin::engine {

// Starts from a default record, so an absent optional key leaves the struct's default in place,
// for example discussion_round 1. No check here compares two members: a rule such as awaiting_user
// matching the status has to be kept by whoever writes the record.
RunRecord RunRecord::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunRecord v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.required("question", v.question);
  f.required("mode", v.mode);
  f.optional("workflow_strategy", v.workflow_strategy);
  f.required("provider_id", v.provider_id);
  f.required("model", v.model);
  f.optional("reasoning_effort", v.reasoning_effort);
  f.optional("workflow_engine", v.workflow_engine);
  f.optional("checkpoint_count", v.checkpoint_count);
  f.optional("context_snapshot", v.context_snapshot);
  f.required("status", v.status);
  // Both times are required although the struct defaults them to now; otherwise a record without
  // them would take the moment of reading as its date.
  f.required("created_at", v.created_at);
  f.required("updated_at", v.updated_at);
  f.optional("analysis", v.analysis);
  // The member can hold any JSON, so its shape needs a check of its own: an object, or null for a
  // run with no readiness record.
  if (f.optional("readiness", v.readiness)) check_object_or_null(f, "readiness", v.readiness);
  f.optional("candidates", v.candidates);
  f.optional("critiques", v.critiques);
  f.optional("verifications", v.verifications);
  f.optional("revisions", v.revisions);
  f.optional("scores", v.scores);
  f.optional("final_decision", v.final_decision);
  f.optional("usage", v.usage);
  f.optional("provider_attempts", v.provider_attempts);
  f.optional("error", v.error);
  f.optional("degraded", v.degraded);
  f.optional("protocol", v.protocol);
  f.optional("discussion_turns", v.discussion_turns);
  if (f.optional("participant_roles", v.participant_roles)) {
    check_objects(f, "participant_roles", v.participant_roles);
  }
  f.optional("current_speaker_index", v.current_speaker_index);
  f.optional("discussion_round", v.discussion_round);
  f.optional("awaiting_user", v.awaiting_user);
  f.optional("limits", v.limits);
  // An absent version stays at the default 1. The upper bound keeps out records whose timeout
  // semantics are newer than this program knows.
  if (f.optional("assignment_schema_version", v.assignment_schema_version)) {
    check_range(f, "assignment_schema_version", v.assignment_schema_version, 1,
                CURRENT_ASSIGNMENT_SCHEMA_VERSION);
  }
  f.optional("seat_assignments", v.seat_assignments);
  f.optional("finalizer_assignment", v.finalizer_assignment);
  f.optional("auto_summarize", v.auto_summarize);
  f.optional("high_risk_control", v.high_risk_control);
  f.optional("recoverable", v.recoverable);
  f.optional("limit_reason", v.limit_reason);
  f.optional("project_id", v.project_id);
  f.optional("project_name", v.project_name);
  f.optional("project_context", v.project_context);
  f.optional("template_id", v.template_id);
  f.optional("template_name", v.template_name);
  f.optional("output_contract", v.output_contract);
  if (f.optional("source_snapshots", v.source_snapshots)) {
    check_objects(f, "source_snapshots", v.source_snapshots);
  }
  if (f.optional("memory_snapshot", v.memory_snapshot)) check_objects(f, "memory_snapshot", v.memory_snapshot);
  if (f.optional("decision_review", v.decision_review)) {
    check_object_or_null(f, "decision_review", v.decision_review);
  }
  return v;
}

// Builds on the smaller form and replaces its four empty arrays. A list added here also needs its
// empty placeholder in to_json_without_parts, or the shorter forms would lack the key.
nlohmann::json to_json(const RunRecord& v) {
  nlohmann::json j = to_json_without_lists(v);
  j["candidates"] = list_json(v.candidates);
  j["provider_attempts"] = list_json(v.provider_attempts);
  j["discussion_turns"] = list_json(v.discussion_turns);
  j["seat_assignments"] = list_json(v.seat_assignments);
  return j;
}

// Replaces the ten null placeholders, one assignment for each. Critiques, verifications, revisions
// and scores are lists too, but they come from the head table and so are already filled in here.
nlohmann::json to_json_without_lists(const RunRecord& v) {
  nlohmann::json j = to_json_without_parts(v);
  j["analysis"] = optional_record_json(v.analysis);
  j["final_decision"] = optional_record_json(v.final_decision);
  j["finalizer_assignment"] = optional_record_json(v.finalizer_assignment);
  j["context_snapshot"] = to_json(v.context_snapshot);
  j["readiness"] = *v.readiness;
  j["participant_roles"] = list_json(v.participant_roles);
  j["project_context"] = v.project_context;
  j["source_snapshots"] = list_json(v.source_snapshots);
  j["memory_snapshot"] = list_json(v.memory_snapshot);
  j["decision_review"] = *v.decision_review;
  return j;
}

namespace {

// Field is a template argument rather than a parameter, so each member gets a plain function of
// its own whose address fits in the table.
template <auto Field>
bool same_member(const RunRecord& a, const RunRecord& b) {
  return a.*Field == b.*Field;
}

template <auto Field>
void copy_member(RunRecord& to, const RunRecord& from) {
  to.*Field = from.*Field;
}

// Ties one key to its three functions. Comparison and copying come from the same Field, so these
// two cannot drift apart, but the key and the JSON function are given separately and have to name
// that same member.
template <auto Field>
RunHeadMember member(const char* key, nlohmann::json (*json)(const RunRecord&)) {
  return RunHeadMember{key, json, &same_member<Field>, &copy_member<Field>};
}

}  // namespace

// The one mapping of the run's members outside its parts.
std::span<const RunHeadMember> run_head_members() {
  // Built on the first call and kept until the program ends. The lambdas capture nothing, which
  // lets them convert to function pointers, and each spells out its nlohmann::json return type
  // because the pointer type must match exactly: without it the one for id would return a
  // std::string and not compile.
  static const std::vector<RunHeadMember> MEMBERS = {
      member<&RunRecord::id>("id", [](const RunRecord& v) -> nlohmann::json { return v.id; }),
      member<&RunRecord::question>("question", [](const RunRecord& v) -> nlohmann::json { return v.question; }),
      member<&RunRecord::mode>("mode", [](const RunRecord& v) -> nlohmann::json { return enum_json(v.mode); }),
      member<&RunRecord::workflow_strategy>(
          "workflow_strategy", [](const RunRecord& v) -> nlohmann::json { return enum_json(v.workflow_strategy); }),
      member<&RunRecord::provider_id>("provider_id",
                                      [](const RunRecord& v) -> nlohmann::json { return v.provider_id; }),
      member<&RunRecord::model>("model", [](const RunRecord& v) -> nlohmann::json { return v.model; }),
      member<&RunRecord::reasoning_effort>(
          "reasoning_effort", [](const RunRecord& v) -> nlohmann::json { return enum_json(v.reasoning_effort); }),
      member<&RunRecord::workflow_engine>("workflow_engine",
                                          [](const RunRecord& v) -> nlohmann::json { return v.workflow_engine; }),
      member<&RunRecord::checkpoint_count>("checkpoint_count",
                                           [](const RunRecord& v) -> nlohmann::json { return v.checkpoint_count; }),
      member<&RunRecord::status>("status", [](const RunRecord& v) -> nlohmann::json { return enum_json(v.status); }),
      member<&RunRecord::created_at>("created_at",
                                     [](const RunRecord& v) -> nlohmann::json { return timestamp_json(v.created_at); }),
      member<&RunRecord::updated_at>("updated_at",
                                     [](const RunRecord& v) -> nlohmann::json { return timestamp_json(v.updated_at); }),
      member<&RunRecord::critiques>("critiques",
                                    [](const RunRecord& v) -> nlohmann::json { return list_json(v.critiques); }),
      member<&RunRecord::verifications>(
          "verifications", [](const RunRecord& v) -> nlohmann::json { return list_json(v.verifications); }),
      member<&RunRecord::revisions>("revisions",
                                    [](const RunRecord& v) -> nlohmann::json { return list_json(v.revisions); }),
      member<&RunRecord::scores>("scores", [](const RunRecord& v) -> nlohmann::json { return list_json(v.scores); }),
      member<&RunRecord::usage>("usage", [](const RunRecord& v) -> nlohmann::json { return to_json(v.usage); }),
      member<&RunRecord::error>("error", [](const RunRecord& v) -> nlohmann::json { return optional_json(v.error); }),
      member<&RunRecord::degraded>("degraded", [](const RunRecord& v) -> nlohmann::json { return v.degraded; }),
      member<&RunRecord::protocol>("protocol", [](const RunRecord& v) -> nlohmann::json { return v.protocol; }),
      member<&RunRecord::current_speaker_index>(
          "current_speaker_index", [](const RunRecord& v) -> nlohmann::json { return v.current_speaker_index; }),
      member<&RunRecord::discussion_round>("discussion_round",
                                           [](const RunRecord& v) -> nlohmann::json { return v.discussion_round; }),
      member<&RunRecord::awaiting_user>("awaiting_user",
                                        [](const RunRecord& v) -> nlohmann::json { return v.awaiting_user; }),
      member<&RunRecord::limits>("limits", [](const RunRecord& v) -> nlohmann::json { return to_json(v.limits); }),
      member<&RunRecord::assignment_schema_version>(
          "assignment_schema_version",
          [](const RunRecord& v) -> nlohmann::json { return v.assignment_schema_version; }),
      member<&RunRecord::auto_summarize>("auto_summarize",
                                         [](const RunRecord& v) -> nlohmann::json { return v.auto_summarize; }),
      member<&RunRecord::high_risk_control>(
          "high_risk_control", [](const RunRecord& v) -> nlohmann::json { return optional_json(v.high_risk_control); }),
      member<&RunRecord::recoverable>("recoverable",
                                      [](const RunRecord& v) -> nlohmann::json { return v.recoverable; }),
      member<&RunRecord::limit_reason>(
          "limit_reason", [](const RunRecord& v) -> nlohmann::json { return optional_json(v.limit_reason); }),
      member<&RunRecord::project_id>("project_id",
                                     [](const RunRecord& v) -> nlohmann::json { return optional_json(v.project_id); }),
      member<&RunRecord::project_name>("project_name",
                                       [](const RunRecord& v) -> nlohmann::json { return v.project_name; }),
      member<&RunRecord::template_id>("template_id",
                                      [](const RunRecord& v) -> nlohmann::json { return v.template_id; }),
      member<&RunRecord::template_name>("template_name",
                                        [](const RunRecord& v) -> nlohmann::json { return v.template_name; }),
      member<&RunRecord::output_contract>(
          "output_contract", [](const RunRecord& v) -> nlohmann::json { return enum_json(v.output_contract); }),
  };
  // The span only points into the static table, so it stays valid after the return; over a local
  // vector it would dangle.
  return MEMBERS;
}

// Answers an object with the same keys as the full form, so the two larger forms only replace
// values and never add a key.
nlohmann::json to_json_without_parts(const RunRecord& v) {
  nlohmann::json j = nlohmann::json::object();
  for (const RunHeadMember& member : run_head_members()) j[member.key] = member.json(v);
  // Null means left out here, not empty: project_context is a string in the full form, and
  // analysis is null even for a run that has one.
  for (const char* part :
       {"analysis", "final_decision", "finalizer_assignment", "context_snapshot", "readiness", "participant_roles",
        "project_context", "source_snapshots", "memory_snapshot", "decision_review"}) {
    j[part] = nullptr;
  }
  // These get empty arrays, so on its own this form cannot tell a run without candidates from one
  // whose candidates were left out.
  for (const char* list : {"candidates", "provider_attempts", "discussion_turns", "seat_assignments"}) {
    j[list] = nlohmann::json::array();
  }
  return j;
}

void validate(const RunRecord& value) { validate_by_reading(value); }

}  // namespace veltrin::engine
