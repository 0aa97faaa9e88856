/*
 * Supplies engine tests with ready-made records and small helpers that push them through JSON
 * reading, validation and writing. The two error helpers turn a thrown ValidationError into a
 * plain list, so a test can compare a whole set of problems in one assertion, and an empty list
 * means that none was reported. The builders work from the other end: a fully populated run feeds
 * the round trip through text, while the small JSON objects give reading tests a valid starting
 * point to alter. Builders return a new value on each call, so a change made by one test does not
 * reach another.
 */
#pragma once

#include "common/json_record_reader.hpp"
#include "engine/run_records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace veltrin::engine::testing {

using ErrorList = std::vector<std::pair<std::string, std::string>>;  // field path, message

// Every problem reading `input` as T reports, as (path, message) pairs.
template <class T>
ErrorList read_errors(const nlohmann::json& input) {
  // The reader gathers problems while from_json runs, which is why the returned object is dropped:
  // what counts here is what the reader noted, not a value built from faulty input. The empty
  // FieldPath makes the input itself the root of the reported paths.
  JsonReader reader;
  (void)T::from_json(input, reader, FieldPath{});
  ErrorList errors;
  try {
    // Throwing is the way to get at the collected errors; without a throw the catch is skipped and
    // the list stays empty. Another kind of exception, such as a type error from the JSON library,
    // is not caught and fails the test.
    reader.throw_if_failed();
  } catch (const ValidationError& error) {
    // Locations are flattened to text so that tests can write the expected paths as string
    // literals. The order is the one in which the error lists them, and a comparison of whole
    // lists depends on it.
    for (const FieldError& e : error.errors()) errors.emplace_back(field_path_text(e.location), e.message);
  }
  return errors;
}

// Counterpart of read_errors for a value already built in memory, so the rules in validate are
// tested apart from parsing. The unqualified call depends on T, so its overload is chosen at
// instantiation and may be found through the namespace of T.
template <class T>
ErrorList validate_errors(const T& value) {
  ErrorList errors;
  try {
    validate(value);
  } catch (const ValidationError& error) {
    for (const FieldError& e : error.errors()) errors.emplace_back(field_path_text(e.location), e.message);
  }
  return errors;
}

// What the store does: write the record as text and read it back.
template <class T>
T save_and_load(const T& value) {
  // Passing through text, rather than handing the JSON value straight over, exposes what text does
  // to it: number kinds are chosen anew from the digits, and strings must be valid UTF-8, since
  // dump throws on a broken sequence.
  return read_record<T>(nlohmann::json::parse(to_json(value).dump()));
}

// The text must be a time that parse_iso accepts, because the result is dereferenced without a
// check. Meant for literals written in tests.
inline Timestamp at(const char* iso) { return *parse_iso(iso); }

// Two calls differ in the role alone, so a list built with this helper shows a mistake in order
// through its roles. The fractions matter too: a timeout read as an integer would come back as 45
// instead of 45.5 and fail a comparison.
inline providers::AgentModelAssignment seat_assignment(std::string role) {
  return providers::AgentModelAssignment{.role = std::move(role),
                                         .provider_id = "deepseek",
                                         .model = "deepseek-chat",
                                         .protocol = providers::ProtocolMode::chat_completions,
                                         .reasoning_effort = providers::ReasoningEffort::xhigh,
                                         .max_output_tokens = 2048,
                                         .temperature = 0.7,
                                         .timeout_seconds = 45.5};
}

// Differs from seat_assignment in provider, protocol, effort and limits, so one taken for the
// other is noticed. The outer timeout is 180 while the snapshot holds 30.5, which tells the two
// apart. The snapshot also has a nested object and an explicit null; JSON equality treats a null
// key and an absent key as different, so the null has to survive.
inline providers::ResolvedAgentAssignment resolved_assignment(std::string role) {
  return providers::ResolvedAgentAssignment{
      .role = std::move(role),
      .provider_id = "zhipu",
      .provider_name = "智谱 GLM",
      .model = "glm-4-flash",
      .protocol = providers::ProtocolMode::responses,
      .reasoning_effort = providers::ReasoningEffort::ultra,
      .max_output_tokens = 8000,
      .temperature = 1.25,
      .timeout_seconds = 180,
      .provider_snapshot = nlohmann::json{{"id", "zhipu"},
                                          {"display_name", "智谱 GLM"},
                                          {"timeout_seconds", 30.5},
                                          {"capabilities", {{"supports_usage", true}}},
                                          {"last_error", nullptr}}};
}

// A run with every field away from its default, non-ASCII text throughout and
// nested free-form JSON, so a field dropped or renamed on either side shows.
inline RunRecord full_run_record() {
  // Used for the first candidate, the final decision and the run as a whole. The six numbers
  // differ from one another, so two swapped fields show, and 0.125 is exact in binary.
  const UsageSummary usage{.model_calls = 5,
                           .tool_calls = 1,
                           .input_tokens = 12345,
                           .output_tokens = 6789,
                           .estimated_cost = 0.125,
                           .duration_ms = 98765};
  RunRecord run;
  run.id = "6f1c2e9a-8b7d-4c3e-9f10-1a2b3c4d5e6f";
  // The Chinese characters take three bytes each in UTF-8 and the emoji four, so both lengths pass
  // through the writer and the parser.
  run.question = "我们是否应该把单体服务拆分为微服务？🤔";
  run.mode = Mode::rigorous;
  run.workflow_strategy = WorkflowStrategy::independent;
  run.provider_id = "zhipu";
  run.model = "glm-4-flash";
  run.reasoning_effort = ReasoningEffort::medium;
  run.workflow_engine = "state_graph";
  run.checkpoint_count = 7;
  // The numbers fit together: 5432 estimated tokens stay within the budget of 6000, and 3 of 5
  // turns are included, which leaves the two earlier turns that the summary says were compacted.
  run.context_snapshot = ContextSnapshot{.strategy = "deterministic_context_clipping",
                                         .token_budget = 6000,
                                         .estimated_tokens = 5432,
                                         .included_turns = 3,
                                         .total_turns = 5,
                                         .compacted = true,
                                         .summary = "较早的两轮已压缩：「性能」与「成本」。",
                                         .source_tokens = 800,
                                         .history_tokens = 1200,
                                         .token_estimator = "tiktoken:o200k_base",
                                         .token_estimator_exact = true};
  run.status = RunStatus::completed;
  // One time has six fractional digits and the next has none, so both written forms are read back.
  run.created_at = at("2025-03-01T08:15:30.123456+00:00");
  run.updated_at = at("2025-03-01T08:20:00+00:00");
  // suitable_for_multi_agent is the one flag set to false among flags set to true. The recommended
  // mode is plain text here, unlike the enum in run.mode.
  run.analysis = QuestionAnalysis{.question_type = QuestionType::decision,
                                  .needs_realtime = true,
                                  .needs_web = true,
                                  .needs_external_evidence = true,
                                  .needs_code_execution = true,
                                  .needs_math = true,
                                  .needs_file = true,
                                  .high_risk_domain = true,
                                  .high_risk_domains = {"investment", "legal"},
                                  .faulty_premise = true,
                                  .suitable_for_multi_agent = false,
                                  .recommended_agents = 4,
                                  .recommended_mode = "rigorous",
                                  .expected_model_calls = 12,
                                  .expected_token_limit = 64000,
                                  .expected_tool_calls = 2,
                                  .confidence = 0.85,
                                  .reasons = {"涉及架构取舍", "需要多方视角"},
                                  .short_task_route = true};
  // A braced list becomes a JSON object only when each element is a pair that starts with a
  // string. The two plain strings under "missing" therefore form an array, while the outer list
  // forms an object.
  run.readiness = nlohmann::json{{"ready", false}, {"missing", {"预算", "时间表"}}, {"score", 0.4}};
  // The first candidate fills its lists, usage, status and label; the second leaves them out, so
  // empty lists and defaults make the same round trip as filled ones.
  run.candidates = {CandidateAnswer{.candidate_id = "candidate-analyst",
                                    .answer = "建议分阶段拆分。",
                                    .structure_source = StructureSource::agent_output,
                                    .key_reasons = {"团队规模扩大"},
                                    .assumptions = {"流量持续增长"},
                                    .claims_to_verify = {"部署频率受限"},
                                    .uncertainties = {"迁移成本"},
                                    .risks = {"分布式事务"},
                                    .proposed_sources = {"内部监控报表"},
                                    .model = "glm-4-flash",
                                    .provider = "智谱 GLM",
                                    .usage = usage,
                                    .status = "failed",
                                    .anonymous_label = "析理"},
                    CandidateAnswer{.candidate_id = "candidate-challenger",
                                    .answer = "先别拆。",
                                    .structure_source = StructureSource::none,
                                    .model = "deepseek-chat",
                                    .provider = "DeepSeek"}};
  run.critiques = {Critique{.candidate_id = "candidate-analyst",
                            .severity = Level::high,
                            .issue_type = "逻辑",
                            .issue = "忽略了团队能力",
                            .affected_claim = "拆分提升效率",
                            .suggested_check = "统计发布耗时",
                            .possible_counterexample = "小团队维护多服务",
                            .confidence = 0.9}};
  // The fraction .000001 is a single microsecond. A writer that dropped the leading zeros would
  // turn it into .1, a tenth of a second, and the comparison would fail.
  run.verifications = {VerificationResult{.task_id = "t-1",
                                          .claim = "部署频率受限",
                                          .status = VerificationStatus::partially_verified,
                                          .evidence_summary = "发布记录显示每周一次",
                                          .sources = {"release-log"},
                                          .tool = "manual_check",
                                          .checked_at = at("2025-02-28T23:59:59.000001+00:00"),
                                          .confidence = 0.3,
                                          .limitations = {"样本少"},
                                          .error = "部分数据缺失"}};
  run.revisions = {RevisedAnswer{.candidate_id = "candidate-analyst",
                                 .revised_answer = "先拆出支付模块。",
                                 .accepted_critiques = {"c-1"},
                                 .rejected_critiques = {"c-2"},
                                 .rejection_reasons = {"证据不足"},
                                 .corrected_claims = {"发布每周一次"},
                                 .remaining_uncertainties = {"人力"},
                                 .final_sources = {"release-log"}}};
  // The five part scores are all different, so a swapped pair shows, and a coverage of 1 checks a
  // whole number in a fractional field. The total of 3.14159 exceeds their sum of 2.625, so it
  // can't be mistaken for that sum.
  run.scores = {JudgeScore{.candidate_id = "candidate-analyst",
                           .evidence_score = 0.5,
                           .reasoning_score = 0.75,
                           .coverage_score = 1,
                           .risk_score = 0.25,
                           .clarity_score = 0.125,
                           .weighted_total = 3.14159,
                           .disqualifying_issues = {"无"},
                           .explanation = "论证充分"}};
  // Each list of claims holds its own marker, such as "v" or "pv", so a claim stored under the
  // wrong heading is visible. In provider_summary the extra pair of braces after "seat_providers"
  // makes an array holding one object instead of the bare object.
  run.final_decision = FinalDecision{
      .final_answer = "结论：分阶段拆分，先拆支付。",
      .key_reasons = {"析理：团队规模扩大"},
      .verified_claims = {"v"},
      .partially_verified_claims = {"pv"},
      .contradicted_claims = {"c"},
      .unverified_claims = {"未经外部核验"},
      .disagreements = {"诘问认为应暂缓"},
      .risks_and_limitations = {"模型输出可能有误"},
      .confidence = nlohmann::json{{"level", "medium"}, {"explanation", "证据有限"}},
      .sources = {"来源一"},
      .provider_summary = nlohmann::json{{"provider", "智谱 GLM"},
                                         {"protocol", "responses"},
                                         {"model", "glm-4-flash"},
                                         {"used_ccswitch", false},
                                         {"degraded", true},
                                         {"seat_providers",
                                          {{{"role", "analyst"}, {"provider", "智谱 GLM"}, {"model", "glm-4-flash"}}}}},
      .usage = usage};
  run.usage = usage;
  run.provider_attempts = {ProviderAttempt{.role = "analyst",
                                           .provider_id = "zhipu",
                                           .provider_name = "智谱 GLM",
                                           .model = "glm-4-flash",
                                           .endpoint = "/responses",
                                           .attempt = 2,
                                           .status_code = 503,
                                           .duration_ms = 1500,
                                           .upstream_request_id = "req-上游-1",
                                           .error_kind = "http_503"}};
  run.error = "部分席位失败";
  run.degraded = true;
  run.protocol = "responses";
  // The half second in created_at is written with one digit, so the reader must scale it by
  // position: .5 means 500000 microseconds, not 5.
  run.discussion_turns = {DiscussionTurn{.id = "0b8f2c1e-1111-4222-8333-944455556666",
                                         .speaker_type = SpeakerType::user,
                                         .speaker_id = "user",
                                         .speaker_name = "你",
                                         .role_label = "最终补充",
                                         .content = "请考虑预算 ✅",
                                         .provider_id = "route",
                                         .provider_name = "路由",
                                         .model = "none",
                                         .round = 2,
                                         .stage = TurnStage::user_input,
                                         .reused_from_run_id = "parent-run",
                                         .created_at = at("2025-03-01T08:16:00.5+00:00")}};
  // The two roles have different keys, and the second holds an array mixing an integer, a fraction
  // and a null. Reading them into a fixed set of fields would lose "extra".
  run.participant_roles = {nlohmann::json{{"id", "analyst"}, {"name", "析理"}, {"role", "分析"}, {"brief", "拆解问题"}},
                           nlohmann::json{{"id", "observer"}, {"name", "观澜"}, {"extra", {1, 2.5, nullptr}}}};
  run.current_speaker_index = 4;
  run.discussion_round = 3;
  run.awaiting_user = true;
  run.limits = RunLimits{.max_model_calls = 50, .max_tokens = 100000, .timeout_seconds = 900};
  run.assignment_schema_version = 2;
  // These entries are alike except for the role, so their order can be checked by role; the
  // finalizer is kept outside the list.
  run.seat_assignments = {resolved_assignment("analyst"), resolved_assignment("challenger"),
                          resolved_assignment("builder"), resolved_assignment("observer")};
  run.finalizer_assignment = resolved_assignment("finalizer");
  run.auto_summarize = true;
  run.high_risk_control = false;
  run.recoverable = true;
  run.limit_reason = "max_tokens";
  run.project_id = "项目-42";
  run.project_name = "架构评审";
  run.project_context = "固定说明：保持简洁。";
  run.template_id = "architecture_review";
  run.template_name = "架构评审模板";
  run.output_contract = OutputContractId::technical_architecture;
  run.source_snapshots = {nlohmann::json{{"source_id", "s1"}, {"title", "监控报表"}, {"chars", 1200}}};
  run.memory_snapshot = {nlohmann::json{{"memory_id", "m1"}, {"lesson", "先小步验证"}}};
  run.decision_review = nlohmann::json{{"review_id", "r1"}, {"verdict", "good"}};
  return run;
}

// The smallest stored run: only the required keys.
inline nlohmann::json minimal_run_json() {
  // Keys left out here rely on the reader's defaults. A test for a required key can erase it from
  // this object and expect an error for that key alone.
  return {{"id", "run-1"},
          {"question", "问题是什么？"},
          {"mode", "standard"},
          {"provider_id", "mock"},
          {"model", "veltrin-mock"},
          {"status", "queued"},
          {"created_at", "2025-03-01T08:15:30+00:00"},
          {"updated_at", "2025-03-01T08:15:30+00:00"}};
}

// Carries no limits, temperature or timeout, so reading it also exercises what happens when those
// settings are absent.
inline nlohmann::json assignment_json(const std::string& role) {
  return {{"role", role}, {"provider_id", "mock"}, {"model", "veltrin-mock"}};
}

// The four seat objects become a JSON array, because an object is not a string-led pair; the pairs
// around them become the keys of the outer object. The finalizer stands beside the seats, not
// among them.
inline nlohmann::json assignment_config_json() {
  return {{"schema_version", 2},
          {"seats",
           {assignment_json("analyst"), assignment_json("challenger"), assignment_json("builder"),
            assignment_json("observer")}},
          {"finalizer", assignment_json("finalizer")}};
}

}  // namespace veltrin::engine::testing
