/*
 * Pins the JSON form of the engine's records: that writing and reading back gives an equal record,
 * which keys each record has, and which text stands for each enum value. The key and value lists
 * are spelled out by hand, so renaming a field or value in the code fails here before it can make
 * stored runs unreadable. Most checks draw on a fully populated run, while a minimal one shows
 * what is written for fields that were never set. The last test checks that a copied run shares
 * none of its free-form JSON with the original.
 */
#include "records_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace veltrin;
using namespace veltrin::engine;
using namespace veltrin::engine::testing;
using nlohmann::json;

namespace {

// Looks at one level only, so nested records need a check of their own. The set makes key order
// irrelevant while still showing both missing and extra keys. A null has nothing to iterate and
// gives an empty set; a number or a non-empty array throws at key().
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

}  // namespace

TEST(RunRecordRoundTrip, FullyPopulatedRunSurvivesSaveAndLoad) {
  const RunRecord original = full_run_record();
  // Checks the fixture first, so that a run which breaks a rule is not mistaken for a fault in
  // saving or loading.
  validate(original);

  const RunRecord loaded = save_and_load(original);

  EXPECT_EQ(loaded, original);
  // Compares the written form as well, which would catch a field that the record's own equality
  // overlooked.
  EXPECT_EQ(to_json(loaded), to_json(original));
}

// Starts from a minimal stored run, so most of the keys expected below were not in the input. They
// must be written all the same, with a default or a null as the value.
TEST(RunRecordRoundTrip, WritesEveryFieldWithItsNameAndNullsIncluded) {
  const json run = to_json(read_record<RunRecord>(minimal_run_json()));

  // The match is exact in both directions: a field added to RunRecord has to be added to this set
  // too.
  EXPECT_EQ(keys_of(run),
            (std::set<std::string>{
                "id", "question", "mode", "workflow_strategy", "provider_id", "model", "reasoning_effort",
                "workflow_engine", "checkpoint_count", "context_snapshot", "status", "created_at", "updated_at",
                "analysis", "readiness", "candidates", "critiques", "verifications", "revisions", "scores",
                "final_decision", "usage", "provider_attempts", "error", "degraded", "protocol",
                "discussion_turns", "participant_roles", "current_speaker_index", "discussion_round",
                "awaiting_user", "limits", "assignment_schema_version", "seat_assignments",
                "finalizer_assignment", "auto_summarize", "high_risk_control", "recoverable", "limit_reason", "project_id",
                "project_name", "project_context", "template_id", "template_name", "output_contract",
                "source_snapshots", "memory_snapshot", "decision_review"}));
  // These fields stay empty in a minimal run and must appear as explicit nulls. at() throws when a
  // key is absent, so leaving a field out cannot pass for null.
  for (const char* nullable : {"analysis", "readiness", "final_decision", "error", "finalizer_assignment",
                               "high_risk_control", "limit_reason", "project_id", "decision_review"}) {
    EXPECT_TRUE(run.at(nullable).is_null()) << nullable;
  }
  EXPECT_EQ(run.at("usage").at("estimated_cost"), json(nullptr));
}

// The key set of every nested record, taken from the fully populated run.
TEST(RunRecordRoundTrip, NestedRecordsUseTheirFieldNamesAsKeys) {
  // The fixture needs at least one entry in each list that is read with at(0) below, and a value
  // in each optional record, or the lookup throws before any comparison is made.
  const RunRecord full = full_run_record();
  const json run = to_json(full);
  // Events, creation requests, actions and verification tasks are not part of a run, so they are
  // built separately with little more than their required fields.
  const json event = to_json(RunEvent{.event_id = "e", .run_id = "r", .type = "t", .stage = "s", .message = "m"});
  // The configuration is filled in because an unset one is written as null, and the lookup of its
  // finalizer further down would then throw.
  const json create = to_json(RunCreate{.question = "abc", .assignment_config = read_record<providers::AgentAssignmentsConfig>(assignment_config_json())});
  const json action = to_json(DiscussionAction{});
  const json task = to_json(VerificationTask{.task_id = "t", .claim = "c", .method = "m"});

  struct Case {
    const char* record;
    json value;
    std::set<std::string> keys;
  };
  // The two assignment records are close but not the same: the resolved one has provider_name and
  // provider_snapshot on top of the eight keys of AgentModelAssignment.
  const std::vector<Case> cases = {
      {"RunLimits", run.at("limits"), {"max_model_calls", "max_tokens", "timeout_seconds"}},
      {"ContextSnapshot",
       run.at("context_snapshot"),
       {"strategy", "token_budget", "estimated_tokens", "included_turns", "total_turns", "compacted", "summary",
        "source_tokens", "history_tokens", "token_estimator", "token_estimator_exact"}},
      {"QuestionAnalysis",
       run.at("analysis"),
       {"question_type", "needs_realtime", "needs_web", "needs_external_evidence", "needs_code_execution",
        "needs_math", "needs_file", "high_risk_domain", "high_risk_domains", "faulty_premise",
        "suitable_for_multi_agent", "recommended_agents", "recommended_mode", "expected_model_calls",
        "expected_token_limit", "expected_tool_calls", "confidence", "reasons", "short_task_route"}},
      {"CandidateAnswer",
       run.at("candidates").at(0),
       {"candidate_id", "answer", "structure_source", "key_reasons", "assumptions", "claims_to_verify",
        "uncertainties", "risks", "proposed_sources", "model", "provider", "usage", "status", "anonymous_label"}},
      {"UsageSummary",
       run.at("usage"),
       {"model_calls", "tool_calls", "input_tokens", "output_tokens", "estimated_cost", "duration_ms"}},
      {"Critique",
       run.at("critiques").at(0),
       {"candidate_id", "severity", "issue_type", "issue", "affected_claim", "suggested_check",
        "possible_counterexample", "confidence"}},
      {"VerificationResult",
       run.at("verifications").at(0),
       {"task_id", "claim", "status", "evidence_summary", "sources", "tool", "checked_at", "confidence",
        "limitations", "error"}},
      {"RevisedAnswer",
       run.at("revisions").at(0),
       {"candidate_id", "revised_answer", "accepted_critiques", "rejected_critiques", "rejection_reasons",
        "corrected_claims", "remaining_uncertainties", "final_sources"}},
      {"JudgeScore",
       run.at("scores").at(0),
       {"candidate_id", "evidence_score", "reasoning_score", "coverage_score", "risk_score", "clarity_score",
        "weighted_total", "disqualifying_issues", "explanation"}},
      {"FinalDecision",
       run.at("final_decision"),
       {"final_answer", "key_reasons", "verified_claims", "partially_verified_claims", "contradicted_claims",
        "unverified_claims", "disagreements", "risks_and_limitations", "confidence", "sources",
        "provider_summary", "usage"}},
      {"ProviderAttempt",
       run.at("provider_attempts").at(0),
       {"role", "provider_id", "provider_name", "model", "endpoint", "attempt", "status_code", "duration_ms",
        "upstream_request_id", "error_kind"}},
      {"DiscussionTurn",
       run.at("discussion_turns").at(0),
       {"id", "speaker_type", "speaker_id", "speaker_name", "role_label", "content", "provider_id",
        "provider_name", "model", "round", "stage", "reused_from_run_id", "created_at"}},
      {"ResolvedAgentAssignment",
       run.at("finalizer_assignment"),
       {"role", "provider_id", "provider_name", "model", "protocol", "reasoning_effort", "max_output_tokens",
        "temperature", "timeout_seconds", "provider_snapshot"}},
      {"RunEvent",
       event,
       {"event_id", "sequence", "run_id", "type", "stage", "message", "progress", "data", "created_at"}},
      {"RunCreate",
       create,
       {"question", "mode", "workflow_strategy", "provider_id", "model", "assignment_config",
        "use_saved_assignments", "auto_summarize", "high_risk", "project_id", "source_ids",
        "include_project_history", "template_id", "output_contract", "selected_memory_ids", "readiness_override",
        "readiness_override_reason", "limits"}},
      {"AgentAssignmentsConfig", create.at("assignment_config"), {"schema_version", "seats", "finalizer"}},
      {"AgentModelAssignment",
       create.at("assignment_config").at("finalizer"),
       {"role", "provider_id", "model", "protocol", "reasoning_effort", "max_output_tokens", "temperature",
        "timeout_seconds"}},
      {"DiscussionAction", action, {"action", "message", "target_agent"}},
      {"VerificationTask", task, {"task_id", "claim", "method", "priority"}},
  };
  // The record name is printed with a failure, since the key sets alone do not always show which
  // entry they belong to.
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.value), c.keys) << c.record;
}

// The fixture uses values other than the defaults where it matters, such as "rigorous" for a mode
// that defaults to standard, so a writer that ignored the field would be noticed.
TEST(RunRecordRoundTrip, ValueSetsAreWrittenAsTheirText) {
  const json run = to_json(full_run_record());
  EXPECT_EQ(run.at("mode"), "rigorous");
  EXPECT_EQ(run.at("workflow_strategy"), "independent");
  EXPECT_EQ(run.at("reasoning_effort"), "medium");
  EXPECT_EQ(run.at("status"), "completed");
  EXPECT_EQ(run.at("output_contract"), "technical_architecture");
  EXPECT_EQ(run.at("analysis").at("question_type"), "decision");
  EXPECT_EQ(run.at("candidates").at(0).at("structure_source"), "agent_output");
  EXPECT_EQ(run.at("critiques").at(0).at("severity"), "high");
  EXPECT_EQ(run.at("verifications").at(0).at("status"), "partially_verified");
  EXPECT_EQ(run.at("discussion_turns").at(0).at("speaker_type"), "user");
  EXPECT_EQ(run.at("discussion_turns").at(0).at("stage"), "user_input");
  EXPECT_EQ(run.at("finalizer_assignment").at("protocol"), "responses");
  // "continue" and "auto" are C++ keywords and cannot be enumerator names, so the text must come
  // from a mapping. The protocol value, for instance, is called auto_detect in code.
  EXPECT_EQ(to_json(DiscussionAction{}).at("action"), "continue");
  EXPECT_EQ(to_json(providers::AgentModelAssignment{}).at("protocol"), "auto");

  // A fraction is written with six digits, and a time on the whole second, as in the next line,
  // has no fraction at all. Both carry the offset +00:00 rather than Z.
  EXPECT_EQ(run.at("created_at"), "2025-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(run.at("updated_at"), "2025-03-01T08:20:00+00:00");
}

TEST(RunRecordRoundTrip, FreeFormJsonSurvivesUnchanged) {
  // Values that a careless conversion would damage: 9007199254740993 is 2^53 + 1, which a double
  // rounds to 9007199254740992, and 18446744073709551615 is 2^64 - 1, too large for a signed
  // 64-bit integer. The escaped text includes a control character that JSON may not contain in raw
  // form.
  const json payload = {{"agent", "析理"},
                        {"nested", {{"list", {1, -2, 3.5, nullptr, true, "文本"}}, {"empty", json::object()}}},
                        {"big", 9007199254740993LL},
                        {"unsigned", 18446744073709551615ULL},
                        {"escaped", "line\nbreak \"quoted\" \\ \u0001"}};
  // The timestamp is one microsecond past the second, which would come back wrong if the leading
  // zeros of the fraction were lost.
  const RunEvent event{.event_id = "e-1",
                       .sequence = 42,
                       .run_id = "run-1",
                       .type = "agent_message",
                       .stage = "discussion",
                       .message = "析理 已发言",
                       .progress = 55,
                       .data = payload,
                       .created_at = at("2025-03-01T08:15:30.000001+00:00")};

  const RunEvent loaded = save_and_load(event);

  EXPECT_EQ(loaded, event);
  EXPECT_EQ(*loaded.data, payload);
  // Needed besides the comparison above, because nlohmann::json compares an integer with a float
  // as doubles. Had the number turned into a double, 2^53 + 1 would still compare equal there;
  // reading it as an integer exposes the lost digit.
  EXPECT_EQ(loaded.data->at("big").get<long long>(), 9007199254740993LL);
}

TEST(RunRecordRoundTrip, RunCreateSurvivesSaveAndLoad) {
  // Fields are moved off their defaults, for example quick instead of standard and
  // include_project_history false instead of true, so that a value lost on the way would return as
  // the default and break the comparison. The record must also obey the rules: the readiness
  // override needs its reason, and the limits sit on their minimums.
  const RunCreate create{.question = "要不要换工作？",
                         .mode = Mode::quick,
                         .workflow_strategy = WorkflowStrategy::independent,
                         .provider_id = "kimi",
                         .model = "moonshot-v1-8k",
                         .assignment_config = providers::AgentAssignmentsConfig{
                             .schema_version = 1,
                             .seats = {seat_assignment("analyst"), seat_assignment("challenger"),
                                       seat_assignment("builder"), seat_assignment("observer")},
                             .finalizer = seat_assignment("finalizer")},
                         .use_saved_assignments = true,
                         .auto_summarize = true,
                         .high_risk = true,
                         .project_id = "p-1",
                         .source_ids = std::vector<std::string>{"s1", "s2"},
                         .include_project_history = false,
                         .template_id = "career",
                         .output_contract = OutputContractId::financial_decision_review,
                         .selected_memory_ids = {"m1"},
                         .readiness_override = true,
                         .readiness_override_reason = "时间紧迫，先讨论",
                         .limits = RunLimits{.max_model_calls = 1, .max_tokens = 128, .timeout_seconds = 1}};
  EXPECT_EQ(save_and_load(create), create);

  // The opposite case, with only the question set. Unset optional fields are written as nulls, and
  // reading those nulls must leave the fields unset instead of reporting a wrong type.
  const RunCreate with_nulls{.question = "abc"};
  const json written = to_json(with_nulls);
  for (const char* nullable : {"model", "assignment_config", "project_id", "source_ids"}) {
    EXPECT_TRUE(written.at(nullable).is_null()) << nullable;
  }
  EXPECT_EQ(save_and_load(with_nulls), with_nulls);
}

TEST(RunRecordRoundTrip, CopyIsDeep) {
  const RunRecord original = full_run_record();
  // The free-form JSON is reached through a wrapper with pointer syntax, so a copy that shared the
  // value behind it would let the edits below show up in the original. They cover a list element,
  // a value inside the optional decision, and a seat's provider snapshot.
  RunRecord copy = original;
  copy.participant_roles[0]->at("name") = "改名";
  copy.final_decision->confidence->at("level") = "high";
  copy.seat_assignments[0].provider_snapshot->at("display_name") = "其他";

  EXPECT_EQ(original.participant_roles[0]->at("name"), "析理");
  EXPECT_EQ(original.final_decision->confidence->at("level"), "medium");
  EXPECT_EQ(original.seat_assignments[0].provider_snapshot->at("display_name"), "智谱 GLM");
  // Confirms that the edits reached the copy and that equality compares the wrapped JSON by
  // content.
  EXPECT_NE(copy, original);
}
