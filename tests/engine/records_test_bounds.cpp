/*
 * Feeds out-of-range, missing and wrongly typed values to the record readers and checks which
 * errors come back, as pairs of field path and message. A subject joins a valid document to its
 * reader, a case patches that document, and one loop compares the whole error list, so a surplus
 * error fails just like a missing one. A second table holds values exactly on their limits, which
 * must read without errors. The remaining tests put records built in C++ through the same rules
 * with validate_errors, and check that bounded() turns an attempt that breaks them into one that
 * passes.
 */
#include "records_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace veltrin;
using namespace veltrin::engine;
using namespace veltrin::engine::testing;
using nlohmann::json;

namespace {

// Takes a string rather than a char so that one multi-byte character can be the unit. The count is
// then in characters: repeat("问", 12001) is 12001 characters but 36003 bytes in UTF-8, which is
// how the cases tell a character limit from a byte limit.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// The ids are all different ("id-0", "id-1" and so on), so a list that is too long breaks only the
// length limit and not the rule against repeated memory ids. Starting from json::array() makes a
// count of 0 give an empty list instead of null.
json ids(std::size_t count) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back("id-" + std::to_string(i));
  return list;
}

// A record kind with a valid document to start from and its reader.
struct Subject {
  const char* name;
  // Has to read without errors as it stands, because the expected lists name only the problems
  // that a patch adds.
  json valid;
  // Type-erased, so that readers of different record types can share one table; each factory below
  // binds the read_errors instance for its own type.
  std::function<ErrorList(const json&)> read;
};

// The nested braces become a JSON object because the inner list is a pair that starts with a
// string. The question has six characters, clear of the minimum of three, so a patch to another
// field reports only that field.
Subject run_create() { return {"RunCreate", {{"question", "应该怎么做？"}}, read_errors<RunCreate>}; }
// An empty object is a valid action, so no key is required here. DiscussionAction{} is written
// with the action "continue", as the round-trip tests show.
Subject discussion_action() { return {"DiscussionAction", json::object(), read_errors<DiscussionAction>}; }
// Leaves out role, status_code, duration_ms and the other optional keys, so a case that patches
// one of them adds it, while a null patch on a key listed here tests the required-field error.
Subject provider_attempt() {
  return {"ProviderAttempt",
          {{"provider_id", "openai"},
           {"provider_name", "OpenAI"},
           {"model", "gpt-4.1-mini"},
           {"endpoint", "/responses"},
           {"attempt", 1}},
          read_errors<ProviderAttempt>};
}
Subject run_event() {
  return {"RunEvent",
          {{"event_id", "e"}, {"run_id", "r"}, {"type", "status"}, {"stage", "queued"}, {"message", "已排队"}},
          read_errors<RunEvent>};
}
Subject run_record() { return {"RunRecord", minimal_run_json(), read_errors<RunRecord>}; }
// The name has no namespace, but the reader is for the type in veltrin::providers. The valid
// document carries four seats and a finalizer, and patches to "seats" swap the whole list.
Subject assignment_config() {
  return {"AgentAssignmentsConfig", assignment_config_json(), read_errors<providers::AgentAssignmentsConfig>};
}
Subject question_analysis() {
  return {"QuestionAnalysis", {{"question_type", "coding"}}, read_errors<QuestionAnalysis>};
}
Subject candidate() {
  return {"CandidateAnswer",
          {{"candidate_id", "candidate-analyst"}, {"answer", "答"}, {"model", "m"}, {"provider", "p"}},
          read_errors<CandidateAnswer>};
}
Subject turn() {
  return {"DiscussionTurn",
          {{"id", "t"}, {"speaker_type", "agent"}, {"speaker_id", "analyst"}, {"speaker_name", "析理"},
           {"content", "内容"}},
          read_errors<DiscussionTurn>};
}

struct Case {
  Subject subject;
  json patch;  // merged into the valid document; a null removes the key
  // An empty list means that the patched document must read cleanly, as in the case with a wrong
  // finalizer role.
  ErrorList expected;
};

// Works on a copy, so the subject's valid document stays intact. merge_patch descends into objects
// but replaces arrays whole: {"finalizer": {"role": "analyst"}} changes the role and keeps the
// finalizer's other keys, while a patch to "seats" drops the four original seats. Since a null
// deletes its key, a nullptr in a case tests an absent field, not one that is present and null.
json patched(const Subject& subject, const json& patch) {
  json input = subject.valid;
  input.merge_patch(patch);
  return input;
}

}  // namespace

// Numeric and length cases sit just past a limit where they can: 0 and 51 for a range of 1 to 50,
// or 12001 characters against 12000. "问题" is two characters but six bytes, so it would slip
// through if the minimum of three were counted in bytes.
TEST(RunRecordBounds, ValuesOutsideTheirBoundsAreRejectedAtTheirPath) {
  // Paths join keys and zero-based list positions with dots, so a bad second role is
  // "participant_roles.1" and a key missing from the first attempt is "provider_attempts.0.model".
  // A problem of a list as a whole, such as its length or a repeated memory id, is reported at the
  // list's own path. One patch may expect several errors: an attempt holding only provider_id
  // lacks four required keys.
  const std::vector<Case> cases = {
      // RunCreate
      {run_create(), {{"question", "ab"}}, {{"question", "长度不能少于 3 个字符"}}},
      {run_create(), {{"question", "问题"}}, {{"question", "长度不能少于 3 个字符"}}},
      {run_create(), {{"question", repeat("问", 12001)}}, {{"question", "长度不能超过 12000 个字符"}}},
      {run_create(), {{"question", nullptr}}, {{"question", "缺少必填字段"}}},
      {run_create(), {{"question", 42}}, {{"question", "应为字符串"}}},
      {run_create(), {{"mode", "fast"}}, {{"mode", "应为以下取值之一：'quick', 'standard', 'rigorous'"}}},
      {run_create(), {{"workflow_strategy", "parallel"}},
       {{"workflow_strategy", "应为以下取值之一：'sequential', 'independent'"}}},
      {run_create(), {{"output_contract", "poem"}},
       {{"output_contract",
         "应为以下取值之一：'general_decision', 'product_review', 'technical_architecture', "
         "'medical_second_opinion', 'legal_risk_review', 'financial_decision_review'"}}},
      {run_create(), {{"limits", {{"max_model_calls", 0}}}}, {{"limits.max_model_calls", "不能小于 1"}}},
      {run_create(), {{"limits", {{"max_model_calls", 51}}}}, {{"limits.max_model_calls", "不能大于 50"}}},
      {run_create(), {{"limits", {{"max_tokens", 127}}}}, {{"limits.max_tokens", "不能小于 128"}}},
      {run_create(), {{"limits", {{"max_tokens", 100001}}}}, {{"limits.max_tokens", "不能大于 100000"}}},
      {run_create(), {{"limits", {{"timeout_seconds", 0}}}}, {{"limits.timeout_seconds", "不能小于 1"}}},
      {run_create(), {{"limits", {{"timeout_seconds", 901}}}}, {{"limits.timeout_seconds", "不能大于 900"}}},
      {run_create(), {{"limits", {{"timeout_seconds", 1.5}}}}, {{"limits.timeout_seconds", "应为整数"}}},
      {run_create(), {{"limits", "many"}}, {{"limits", "应为对象"}}},
      {run_create(), {{"source_ids", ids(21)}}, {{"source_ids", "最多允许 20 项"}}},
      {run_create(), {{"selected_memory_ids", ids(21)}}, {{"selected_memory_ids", "最多允许 20 项"}}},
      {run_create(), {{"selected_memory_ids", {"memory-a", "memory-b", "memory-a"}}},
       {{"selected_memory_ids", "记忆 ID 不能重复"}}},
      {run_create(), {{"readiness_override_reason", repeat("因", 1001)}},
       {{"readiness_override_reason", "长度不能超过 1000 个字符"}}},
      {run_create(), {{"high_risk", "yes"}}, {{"high_risk", "应为布尔值"}}},
      {run_create(), {{"assignment_config", {{"seats", json::array()}, {"finalizer", assignment_json("finalizer")}}}},
       {{"assignment_config.seats", "必须恰好包含 4 个席位"}}},
      // DiscussionAction
      {discussion_action(), {{"message", repeat("话", 6001)}}, {{"message", "长度不能超过 6000 个字符"}}},
      {discussion_action(), {{"action", "skip"}},
       {{"action", "应为以下取值之一：'continue', 'interject', 'question'"}}},
      // DiscussionTurn
      {turn(), {{"speaker_type", "robot"}}, {{"speaker_type", "应为以下取值之一：'user', 'agent', 'system'"}}},
      {turn(), {{"content", nullptr}}, {{"content", "缺少必填字段"}}},
      {turn(), {{"created_at", "2025-03-01T08:15:30"}}, {{"created_at", "应为带时区的日期时间字符串"}}},
      // ProviderAttempt
      {provider_attempt(), {{"role", repeat("席", 41)}}, {{"role", "长度不能超过 40 个字符"}}},
      {provider_attempt(), {{"provider_id", ""}}, {{"provider_id", "长度不能少于 1 个字符"}}},
      {provider_attempt(), {{"provider_id", repeat("p", 81)}}, {{"provider_id", "长度不能超过 80 个字符"}}},
      {provider_attempt(), {{"provider_name", repeat("名", 121)}}, {{"provider_name", "长度不能超过 120 个字符"}}},
      {provider_attempt(), {{"model", repeat("m", 201)}}, {{"model", "长度不能超过 200 个字符"}}},
      {provider_attempt(), {{"endpoint", ""}}, {{"endpoint", "长度不能少于 1 个字符"}}},
      {provider_attempt(), {{"attempt", nullptr}}, {{"attempt", "缺少必填字段"}}},
      {provider_attempt(), {{"attempt", 0}}, {{"attempt", "不能小于 1"}}},
      {provider_attempt(), {{"attempt", 21}}, {{"attempt", "不能大于 20"}}},
      {provider_attempt(), {{"status_code", 99}}, {{"status_code", "不能小于 100"}}},
      {provider_attempt(), {{"status_code", 600}}, {{"status_code", "不能大于 599"}}},
      {provider_attempt(), {{"duration_ms", -1}}, {{"duration_ms", "不能小于 0"}}},
      {provider_attempt(), {{"upstream_request_id", repeat("标", 301)}},
       {{"upstream_request_id", "长度不能超过 300 个字符"}}},
      {provider_attempt(), {{"error_kind", repeat("e", 121)}}, {{"error_kind", "长度不能超过 120 个字符"}}},
      // RunEvent
      {run_event(), {{"progress", 101}}, {{"progress", "不能大于 100"}}},
      {run_event(), {{"progress", -1}}, {{"progress", "不能小于 0"}}},
      {run_event(), {{"sequence", -1}}, {{"sequence", "不能小于 0"}}},
      {run_event(), {{"data", json::array()}}, {{"data", "应为对象"}}},
      {run_event(), {{"run_id", nullptr}}, {{"run_id", "缺少必填字段"}}},
      // QuestionAnalysis and CandidateAnswer
      {question_analysis(), {{"confidence", 1.5}}, {{"confidence", "不能大于 1"}}},
      {question_analysis(), {{"question_type", "poem"}},
       {{"question_type",
         "应为以下取值之一：'coding', 'mathematical', 'current_factual', 'definition', 'decision', "
         "'open_ended'"}}},
      {question_analysis(), {{"question_type", nullptr}}, {{"question_type", "缺少必填字段"}}},
      {candidate(), {{"structure_source", "guess"}},
       {{"structure_source",
         "应为以下取值之一：'agent_output', 'postprocessed', 'manual', 'legacy_default', 'none'"}}},
      // RunRecord
      {run_record(), {{"assignment_schema_version", 3}}, {{"assignment_schema_version", "不能大于 2"}}},
      {run_record(), {{"assignment_schema_version", 0}}, {{"assignment_schema_version", "不能小于 1"}}},
      {run_record(), {{"status", "paused"}},
       {{"status",
         "应为以下取值之一：'queued', 'running', 'awaiting_final_input', 'completed', 'failed', 'stopped', "
         "'cancelled'"}}},
      {run_record(), {{"created_at", "yesterday"}}, {{"created_at", "应为带时区的日期时间字符串"}}},
      {run_record(), {{"updated_at", nullptr}}, {{"updated_at", "缺少必填字段"}}},
      {run_record(), {{"readiness", "ready"}}, {{"readiness", "应为对象或 null"}}},
      {run_record(), {{"participant_roles", {{{"id", "analyst"}}, "observer"}}}, {{"participant_roles.1", "应为对象"}}},
      {run_record(), {{"memory_snapshot", {1}}}, {{"memory_snapshot.0", "应为对象"}}},
      {run_record(), {{"provider_attempts", {{{"provider_id", "x"}}}}},
       {{"provider_attempts.0.provider_name", "缺少必填字段"},
        {"provider_attempts.0.model", "缺少必填字段"},
        {"provider_attempts.0.endpoint", "缺少必填字段"},
        {"provider_attempts.0.attempt", "缺少必填字段"}}},
      {run_record(), {{"seat_assignments", {{{"role", "analyst"}, {"provider_id", "mock"}, {"model", "m"}}}}},
       {{"seat_assignments.0.provider_name", "缺少必填字段"},
        {"seat_assignments.0.provider_snapshot", "缺少必填字段"}}},
      // AgentAssignmentsConfig
      {assignment_config(), {{"schema_version", 3}}, {{"schema_version", "不能大于 2"}}},
      {assignment_config(), {{"schema_version", 0}}, {{"schema_version", "不能小于 1"}}},
      {assignment_config(),
       {{"seats", {assignment_json("a"), assignment_json("b"), assignment_json("c")}}},
       {{"seats", "必须恰好包含 4 个席位"}}},
      {assignment_config(),
       {{"seats",
         {assignment_json("a"), assignment_json("b"), assignment_json("c"), assignment_json("d"),
          assignment_json("e")}}},
       {{"seats", "必须恰好包含 4 个席位"}}},
      // A wrong finalizer role reads; resolving the configuration refuses it.
      {assignment_config(), {{"finalizer", {{"role", "analyst"}}}}, {}},
      {assignment_config(), {{"finalizer", nullptr}}, {{"finalizer", "缺少必填字段"}}},
  };

  for (const Case& c : cases) {
    // Each case builds its own document, so no patch carries over into the next one.
    const json input = patched(c.subject, c.patch);
    // On a mismatch the record name and the patch are printed, since all cases share this one
    // assertion. For the length cases the dump contains the complete repeated text.
    EXPECT_EQ(c.subject.read(input), c.expected) << c.subject.name << " " << c.patch.dump();
  }
}

// Each bad setting is tried in two places: in a seat of a configuration and in a resolved
// assignment. Both must give the same message, and only the path differs, for example
// "seats.2.temperature" against "temperature". A limit changed for one type alone therefore fails
// here.
TEST(RunRecordBounds, SeatAssignmentSettingsAreBounded) {
  struct SettingCase {
    // Held as JSON so that integers, fractions and strings fit in one table.
    json value;
    std::string message;
  };
  // A vector of pairs rather than a map, because a field appears once for its lower limit and
  // again for its upper one. Timeouts may be fractions here: 0.5 and 180.5 fail on range, whereas
  // timeout_seconds in the run limits refuses 1.5 for not being an integer.
  const std::vector<std::pair<std::string, SettingCase>> cases = {
      {"max_output_tokens", {100, "不能小于 128"}},
      {"max_output_tokens", {8001, "不能大于 8000"}},
      {"temperature", {-0.1, "不能小于 0"}},
      {"temperature", {2.01, "不能大于 2"}},
      {"timeout_seconds", {0.5, "不能小于 1"}},
      {"timeout_seconds", {180.5, "不能大于 180"}},
      {"protocol", {"grpc", "应为以下取值之一：'auto', 'responses', 'chat_completions'"}},
      {"reasoning_effort",
       {"extreme", "应为以下取值之一：'low', 'medium', 'high', 'xhigh', 'max', 'ultra'"}},
  };
  for (const auto& [field, c] : cases) {
    json config = assignment_config_json();
    // Uses the third seat so that the expected index is not simply the first. The fixture must
    // have that seat already, because the non-const operator[] pads a shorter array with nulls
    // instead of failing.
    config["seats"][2][field] = c.value;
    EXPECT_EQ(read_errors<providers::AgentAssignmentsConfig>(config),
              (ErrorList{{"seats.2." + field, c.message}}))
        << field << "=" << c.value.dump();

    // Starts from a valid resolved record turned into JSON, so the one overwritten field is the
    // only thing that can be reported.
    json resolved = to_json(resolved_assignment("finalizer"));
    resolved[field] = c.value;
    EXPECT_EQ(read_errors<providers::ResolvedAgentAssignment>(resolved), (ErrorList{{field, c.message}}))
        << field << "=" << c.value.dump();
  }
}

// The counterpart of the rejection table: limits are inclusive, so 12000 characters pass where
// 12001 fail, and status codes 100 and 599 pass where 99 and 600 fail. Both tables need updating
// when a limit moves.
TEST(RunRecordBounds, ValuesOnTheirBoundsAreAccepted) {
  // A patch can set many fields at once because no error is expected from any of them. The
  // confidence values 0 and 1 are JSON integers, which also shows that a field taking fractions
  // accepts whole numbers.
  const std::vector<std::pair<Subject, json>> cases = {
      {run_create(), {{"question", "abc"}}},
      {run_create(), {{"question", "问题吗"}}},
      {run_create(), {{"question", repeat("问", 12000)}}},
      {run_create(), {{"limits", {{"max_model_calls", 1}, {"max_tokens", 128}, {"timeout_seconds", 900}}}}},
      {run_create(), {{"limits", {{"max_model_calls", 50}, {"max_tokens", 100000}, {"timeout_seconds", 1}}}}},
      {run_create(), {{"source_ids", ids(20)}, {"selected_memory_ids", ids(20)}}},
      {run_create(), {{"readiness_override_reason", repeat("因", 1000)}}},
      {discussion_action(), {{"message", repeat("话", 6000)}, {"action", "question"}, {"target_agent", "analyst"}}},
      {provider_attempt(),
       {{"role", repeat("席", 40)},
        {"provider_id", repeat("p", 80)},
        {"provider_name", repeat("名", 120)},
        {"model", repeat("m", 200)},
        {"endpoint", repeat("/", 120)},
        {"attempt", 20},
        {"status_code", 599},
        {"upstream_request_id", repeat("标", 300)},
        {"error_kind", repeat("e", 120)}}},
      {provider_attempt(), {{"status_code", 100}, {"duration_ms", 0}, {"upstream_request_id", nullptr}}},
      {run_event(), {{"progress", 100}, {"sequence", 0}}},
      {question_analysis(), {{"confidence", 0}}},
      {question_analysis(), {{"confidence", 1}}},
      {run_record(), {{"assignment_schema_version", 2}}},
  };
  for (const auto& [subject, patch] : cases) {
    // Comparing with an empty ErrorList, rather than testing a flag, prints the unexpected errors
    // when a case fails.
    EXPECT_EQ(subject.read(patched(subject, patch)), ErrorList{}) << subject.name << " " << patch.dump();
  }
}

// Reading must go on after the first problem so that a caller gets them all at once. Four keys are
// wrong here but five errors are expected, because limits holds two bad values.
TEST(RunRecordBounds, EveryProblemOfOneDocumentIsReported) {
  const json body = {{"question", "ab"},
                     {"mode", "fast"},
                     {"limits", {{"max_tokens", 127}, {"timeout_seconds", 901}}},
                     {"source_ids", ids(21)}};
  // The expected errors follow the order in which RunCreate declares its fields, with limits last,
  // and not the order of the keys in the body.
  EXPECT_EQ(read_errors<RunCreate>(body),
            (ErrorList{{"question", "长度不能少于 3 个字符"},
                       {"mode", "应为以下取值之一：'quick', 'standard', 'rigorous'"},
                       {"source_ids", "最多允许 20 项"},
                       {"limits.max_tokens", "不能小于 128"},
                       {"limits.timeout_seconds", "不能大于 900"}}));
}

// Designated initializers skip the JSON reader, so these records meet the rules only through
// validate_errors.
TEST(RunRecordBounds, RecordsBuiltInCodeAreCheckedByTheSameRules) {
  EXPECT_EQ(validate_errors(RunCreate{.question = "ab"}), (ErrorList{{"question", "长度不能少于 3 个字符"}}));
  // Paths are relative to the record that is passed in: limits checked on their own report
  // "max_tokens", not "limits.max_tokens".
  EXPECT_EQ(validate_errors(RunLimits{.max_tokens = 127}), (ErrorList{{"max_tokens", "不能小于 128"}}));
  EXPECT_EQ(validate_errors(RunEvent{.event_id = "e", .run_id = "r", .type = "t", .stage = "s", .message = "m",
                                     .progress = 101}),
            (ErrorList{{"progress", "不能大于 100"}}));
  // The data field can hold JSON of any kind, so the type does not stop an array from being stored
  // and the rule has to catch it.
  EXPECT_EQ(validate_errors(RunEvent{.event_id = "e", .run_id = "r", .type = "t", .stage = "s", .message = "m",
                                     .data = json::array()}),
            (ErrorList{{"data", "应为对象"}}));

  // The fixture is valid and has at least one provider attempt, so the two edits below account for
  // both expected errors: 42 is under the minimum status of 100, and 3 is over the highest schema
  // version of 2.
  RunRecord run = full_run_record();
  run.provider_attempts[0].status_code = 42;
  run.assignment_schema_version = 3;
  EXPECT_EQ(validate_errors(run), (ErrorList{{"provider_attempts.0.status_code", "不能小于 100"},
                                             {"assignment_schema_version", "不能大于 2"}}));

  // One seat instead of four. The seat and the finalizer are valid themselves, which leaves the
  // seat count as the single error.
  providers::AgentAssignmentsConfig config{.seats = {seat_assignment("analyst")},
                                           .finalizer = seat_assignment("finalizer")};
  EXPECT_EQ(validate_errors(config), (ErrorList{{"seats", "必须恰好包含 4 个席位"}}));
}

TEST(RunRecordBounds, AttemptsFromLongUpstreamTextsAreCutToTheirBounds) {
  // Provider names and model ids come from settings and upstream replies;
  // a run that stores such an attempt must still read back.
  ProviderAttempt attempt{.role = repeat("r", 41),
                          .provider_id = repeat("p", 81),
                          .provider_name = repeat("提", 121),
                          .model = repeat("模", 201),
                          .endpoint = "",
                          .attempt = 21,
                          .status_code = 42,
                          .duration_ms = -5,
                          .upstream_request_id = repeat("号", 301),
                          .error_kind = repeat("e", 121)};
  // Proves that the input really breaks the rules; otherwise the check on the fitted copy could
  // pass without bounded() having done anything.
  ASSERT_FALSE(validate_errors(attempt).empty());
  const ProviderAttempt fitted = bounded(attempt);
  EXPECT_EQ(validate_errors(fitted), ErrorList{});
  // The 120 characters kept are three bytes each, 360 bytes in all. A cut at 120 bytes would leave
  // only 40 characters, and a limit that fell inside a character would leave broken UTF-8.
  EXPECT_EQ(fitted.provider_name, repeat("提", 120)) << "cut by characters, not bytes";
  EXPECT_EQ(fitted.model, repeat("模", 200));
  EXPECT_EQ(*fitted.upstream_request_id, repeat("号", 300));
  // An empty endpoint is below the minimum length of 1 and has nothing to cut, so it is replaced
  // with a placeholder text.
  EXPECT_EQ(fitted.endpoint, "unknown");
  // Numbers with a natural nearest value are clamped: attempt 21 comes down to 20, and the
  // duration of -5 further below goes up to 0.
  EXPECT_EQ(fitted.attempt, 20);
  // A status outside 100 to 599 is dropped, not clamped, since moving 42 to 100 would record a
  // status that was never received.
  EXPECT_FALSE(fitted.status_code.has_value());
  EXPECT_EQ(fitted.duration_ms, 0);

  const ProviderAttempt fine{.role = "analyst", .provider_id = "mock", .provider_name = "Mock", .model = "m",
                             .endpoint = "/responses", .status_code = 200};
  // An attempt already within its limits comes back equal, so passing one through bounded() loses
  // nothing.
  EXPECT_EQ(bounded(fine), fine);
}
