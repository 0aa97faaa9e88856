// The end of a run: the summary seat's final answer, the final decision
// derived from it, and the decision brief and claims frozen from both.

#include "engine/orchestrator.hpp"

#include "common/utf8.hpp"
#include "decisions/brief_builder.hpp"
#include "decisions/decision_claims.hpp"
#include "decisions/decision_store.hpp"
#include "engine/context_window.hpp"
#include "engine/deliberation_template.hpp"
#include "engine/key_reasons.hpp"
#include "engine/output_contract.hpp"
#include "engine/seats.hpp"
#include "store/run_store.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

namespace veltrin::engine {

namespace {

constexpr const char* NO_FINALIZER = "此运行缺少总结席配置快照";
// The promise that a retry repeats no model call rests on write_final_answer returning at once
// when final_decision is already set.
constexpr const char* BRIEF_NOT_SAVED =
    "结构化决策简报未能安全保存；最终综合已保留，可以直接重试，不会重复模型调用。";

// A missing key and a value that is not a string both give an empty string, so callers need a
// single emptiness test and a number in "title" does not throw.
std::string text_field(const nlohmann::json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// Numbers follow the position in source_snapshots, starting at 1, so reordering the snapshots
// would change what a citation refers to. The URL takes precedence over the filename: a first
// source titled "Report" with no URL and the filename "a.pdf" gives "[S1] Report — a.pdf", and
// with neither the line ends after the title.
std::vector<std::string> source_lines(const RunRecord& run) {
  std::vector<std::string> lines;
  int number = 0;
  for (const JsonValue& snapshot : run.source_snapshots) {
    std::string line = "[S" + std::to_string(++number) + "] " + text_field(*snapshot, "title");
    const std::string url = text_field(*snapshot, "url");
    const std::string filename = text_field(*snapshot, "filename");
    if (!url.empty()) {
      line += " — " + url;
    } else if (!filename.empty()) {
      line += " — " + filename;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The first non-empty list supplies the number, and the turn count stands in when both seat lists
// are empty. The result only feeds the announcement text.
std::size_t summary_seat_count(const RunRecord& run) {
  if (!run.participant_roles.empty()) return run.participant_roles.size();
  if (!run.seat_assignments.empty()) return run.seat_assignments.size();
  return run.discussion_turns.size();
}

// Joins the recorder's fixed instructions with the template's guidance, the contract's guidance
// and a citation rule. An unknown template id still gives a usable text, because lookup_template
// falls back. The citation rule depends on whether the run has source snapshots: without them the
// model is told not to claim external verification, with them to cite only existing numbers.
std::string synthesis_system_text(const RunRecord& run) {
  const DeliberationTemplate& deliberation = lookup_template(run.template_id);
  const OutputContractDefinition& contract = lookup_output_contract(run.output_contract);
  const std::string citation = run.source_snapshots.empty()
                                   ? "没有附加资料，不得声称答案已通过外部事实核验。"
                                   : "附加资料使用 [S编号] 引用；只引用上下文中真实存在的编号。资料没有覆盖的事实必须保留为未知。";
  return "你是圆桌记录员。根据本次全部参与席位和用户的完整公开讨论，直接给出最终答案。先综合已经形成的共识，再处理明确分歧，最后给出可执行答案和必要边界。本次模板要求：" +
         deliberation.system_guidance + " 本次输出契约：" + contract.system_guidance + " " + citation +
         "不要声称不存在的共识，不展示隐藏思维链。";
}

// Requires finalizer_assignment to be set, which synthesize_once checks before any call gets here.
// Seats appear in active_seats order, not assignment order; the first assignment whose role
// matches a seat is used, and a seat without one is left out.
nlohmann::json provider_summary(const RunRecord& run) {
  const providers::ResolvedAgentAssignment& finalizer = *run.finalizer_assignment;
  const std::string provider_type = text_field(*finalizer.provider_snapshot, "provider_type");
  nlohmann::json seats = nlohmann::json::array();
  for (const Seat& seat : active_seats(run)) {
    for (const providers::ResolvedAgentAssignment& assignment : run.seat_assignments) {
      if (assignment.role != seat.id) continue;
      seats.push_back({{"role", assignment.role}, {"provider", assignment.provider_name}, {"model", assignment.model}});
      break;
    }
  }
  // Only "mock" is reported as its own protocol; a "ccswitch_local" provider is reported as
  // openai_compatible with used_ccswitch true.
  return {{"provider", finalizer.provider_name},
          {"protocol", provider_type == "mock" ? "mock" : "openai_compatible"},
          {"model", finalizer.model},
          {"used_ccswitch", provider_type == "ccswitch_local"},
          {"degraded", run.degraded},
          {"seat_providers", std::move(seats)}};
}

// The steady clock keeps the duration unaffected by changes to the system time. The cast
// truncates, so 1.9 ms counts as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// Rethrowing is the way to inspect the type behind an exception_ptr. Only Asio's operation_aborted
// counts; a timeout or other system error is an ordinary failure.
bool is_aborted(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Both fields must agree. summarize clears them together and the failure paths set them together,
// which is what makes a failed run eligible for another attempt.
bool waiting_for_final_input(const RunRecord& run) {
  return run.status == RunStatus::awaiting_final_input && run.awaiting_user;
}

}  // namespace

// Starts the synthesis in the background and returns the run without waiting for the answer. Null
// means the run was not found or was deleted during the wait; a run that is not waiting for final
// input is returned unchanged.
boost::asio::awaitable<std::shared_ptr<RunRecord>> Orchestrator::summarize(std::string run_id) {
  std::shared_ptr<RunRecord> run = find_run(run_id);
  if (!run) co_return nullptr;
  // The task that put the run back to waiting may not have ended yet: a
  // synthesis that needs no model call ends inside the request that started
  // it, and counts as finished only on a later turn of the loop. Every
  // request waits for it, then looks at the run again.
  for (;;) {
    // Tested again after each wait: if two requests wait for the same task, the first to resume
    // sets the run to running, and the second leaves here instead of starting another synthesis.
    // No co_await lies between leaving the loop and start_task, so no other coroutine on the loop
    // can slip in between.
    if (!waiting_for_final_input(*run)) co_return run;
    const std::shared_ptr<BackgroundTask> task = task_of(run_id);
    if (!task || task->finished()) break;
    co_await task->wait();
    if (deleted(run_id)) co_return nullptr;
    run = find_run(run_id);
    if (!run) co_return nullptr;
  }
  if (cancelling_runs_.contains(run_id) || shutting_down_) co_return run;
  // These run before the status changes, so an exception from either does not leave the run marked
  // running without a task.
  complete_run_assignments(providers_, *run);
  check_credentials(*run, true, options_.has_credential);
  run->status = RunStatus::running;
  run->awaiting_user = false;
  run->error.reset();
  save(*run);
  auto cancel = std::make_shared<bool>(false);
  start_task(run, summarise_task(run), cancel);
  co_return run;
}

boost::asio::awaitable<void> Orchestrator::summarise_task(std::shared_ptr<RunRecord> run) {
  const auto started = std::chrono::steady_clock::now();
  // Recorded before the synthesis to tell a pass that produced the answer from one that only
  // retried the brief.
  const bool had_answer = run->final_decision.has_value();
  // co_await is not permitted inside a catch block, so the exception is carried out and handled
  // after the cancellation state has been reset.
  std::exception_ptr failure;
  try {
    co_await synthesize_once(run);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const RunLimitReached& limit) {
      stop_for_limit(*run, limit);
    } catch (...) {
      // A cancelled synthesis leaves the run to its canceller (or to the
      // next start-up after a shut-down).
      const std::shared_ptr<bool> flag = cancel_flags_[run->id];
      // The flag covers a cancelled run whose failure surfaces as something other than
      // operation_aborted. It may be null, hence the test before it is read.
      if (!is_aborted(failure) && !(flag && *flag)) {
        run->status = RunStatus::awaiting_final_input;
        run->awaiting_user = true;
        run->recoverable = true;
        run->error = describe_failure(failure, active_seat_timeout(*run));
        emit(*run, "agent_turn_failed", "summary", "最终综合未完成，讨论记录和你的补充已保留", 92,
             {{"error", *run->error}});
      }
    }
  }
  run->usage.duration_ms += elapsed_ms(started);
  // The answer keeps the usage of the pass that wrote it. If a pass of 4000 ms brings the run from
  // 10000 to 14000, both show 14000; a later brief-only retry of 50 ms moves the run to 14050 and
  // leaves the decision at 14000.
  if (!had_answer && run->final_decision) run->final_decision->usage = run->usage;
  save(*run);
}

// Runs in two stages: the model answer, then the brief and claims. A failure in the first is
// rethrown to summarise_task; a failure in the second is handled here, so the finished answer
// survives.
boost::asio::awaitable<void> Orchestrator::synthesize_once(std::shared_ptr<RunRecord> run) {
  if (!run->finalizer_assignment) throw std::runtime_error(NO_FINALIZER);
  BackendMap backends;
  std::exception_ptr failure;
  try {
    co_await write_final_answer(run, backends);
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing must happen even when the task itself is being cancelled.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await close_backends(backends);
  if (failure) std::rethrow_exception(failure);

  emit(*run, "decision_brief_generating", "summary", "正在固化结构化决策简报", 97, nlohmann::json::object());
  std::optional<decisions::DecisionBrief> brief;
  try {
    decisions::DecisionStore records(runs_.store());
    // A brief stored by an earlier attempt is reused, so a retry after the claims failed does not
    // create a second one. The claims are built from the stored brief, not from the run.
    brief = records.get_decision_brief(run->id);
    if (!brief) brief = records.create_decision_brief(decisions::build_decision_brief(*run));
    records.create_decision_claims(decisions::build_decision_claims(*brief));
  } catch (...) {
    // Returning normally keeps summarise_task from replacing this specific error with a general
    // synthesis failure.
    emit_pending(*run, wait_for_brief_retry(*run));
    co_return;
  }
  emit(*run, "decision_brief_generated", "summary", "结构化决策简报已固化", 99,
       {{"brief_id", brief->id}, {"version", brief->version}, {"schema_version", brief->schema_version}});
  emit(*run, "decision_claims_created", "summary", "关键主张的来源与争议状态已记录", 99,
       {{"verification", "not_inferred_from_consensus"}});
  // Reached only once brief and claims are stored, so a completed run has both.
  run->status = RunStatus::completed;
  run->awaiting_user = false;
  run->recoverable = false;
  emit(*run, "final_completed", "complete", "圆桌最终答案已生成", 100, {{"verification", "unverified"}});
}

// Changes the run first and returns the event for the caller to send, so the event goes out with
// the run already waiting again.
PendingEvent Orchestrator::wait_for_brief_retry(RunRecord& run) {
  run.status = RunStatus::awaiting_final_input;
  run.awaiting_user = true;
  run.recoverable = true;
  run.error = BRIEF_NOT_SAVED;
  return PendingEvent{"decision_brief_validation_failed", "summary", "决策简报未完成，最终综合已保留", 97,
                      JsonValue(nlohmann::json{{"error", "decision_brief_persistence_failed"}})};
}

boost::asio::awaitable<void> Orchestrator::write_final_answer(std::shared_ptr<RunRecord> run, BackendMap& backends) {
  // An existing answer means only the brief is outstanding, so neither the prompt nor the model
  // call is repeated.
  if (run->final_decision) co_return;
  const providers::ResolvedAgentAssignment finalizer = *run->finalizer_assignment;
  // Chosen for the finalizer's own provider and model, since the prompt is fitted to the mode's
  // budget, such as 7000 tokens for rigorous, by this estimator's counts.
  const auto estimator = choose_token_estimator(finalizer.provider_id, finalizer.model);
  const ContextWindow window = build_context_window(run->question, run->discussion_turns, context_budget(run->mode),
                                                    evidence_text(*run), run->project_context, *estimator);
  // Stored before the model call, so the prompt's figures remain on the run even if the call
  // fails.
  run->context_snapshot = context_snapshot_of(window);
  PendingEvent announcement{
      "summary_started", "summary",
      "正在根据 " + std::to_string(summary_seat_count(*run)) + " 席公开讨论和你的最终补充形成答案", 94,
      nlohmann::json::object()};
  std::string system = synthesis_system_text(*run);

  const TurnServices services{*this, options_.build_backend, backends, options_.preferences};
  const providers::Generation generation = co_await guarded_call(
      services, run, AssignmentRef{true, 0}, window.prompt, std::move(system), std::move(announcement));

  FinalDecision decision;
  decision.final_answer = std::string(trim_unicode(generation.text));
  decision.key_reasons = public_key_reasons(decision.final_answer, run->discussion_turns);
  // Depends on sources being attached, not on the answer citing them. It selects the
  // unverified-claims text and the confidence level, neither of which is taken from the model's
  // output.
  const bool sourced = !run->source_snapshots.empty();
  decision.unverified_claims = {sourced ? "附加资料已进入公开上下文，但 Veltrin 未独立验证来源真实性"
                                        : "模型共识尚未经过外部事实核验"};
  decision.disagreements = explicit_disagreements(*run);
  decision.risks_and_limitations = {"模型共识不等于事实验证；关键结论仍需使用第一方资料或可复现测试核对。"};
  decision.confidence = sourced ? nlohmann::json{{"level", "source_grounded"},
                                                 {"explanation", "答案引用了用户提供的资料，但资料真实性仍需人工确认。"}}
                                : nlohmann::json{{"level", "unverified"},
                                                 {"explanation", "当前没有外部证据，因此不提供百分比置信度。"}};
  decision.sources = source_lines(*run);
  decision.provider_summary = provider_summary(*run);
  decision.usage = run->usage;
  // Assigned only when complete: a set final_decision is what marks the answer as done, so a
  // failure before this point leaves it empty and the next attempt calls the model again.
  run->final_decision = std::move(decision);
}

}  // namespace veltrin::engine
