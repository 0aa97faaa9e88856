// Steering a run once it exists: the user's words, retries, higher limits,
// deletion and the resumption of runs a shut-down interrupted.

#include "engine/orchestrator.hpp"

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "engine/pending_request.hpp"
#include "engine/seats.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::engine {

namespace {

// An index equal to the seat count means that the round of speakers is over: with four active
// seats, index 3 still has a speaker and 4 has none.
bool seat_still_to_speak(const RunRecord& run) {
  return run.current_speaker_index < static_cast<std::int64_t>(active_seats(run).size());
}

}  // namespace

// Returns null for an unknown run. A message that is blank or comes at the wrong time gives back
// the run unchanged and without an error, so the caller cannot tell a refusal from the return
// value alone.
std::shared_ptr<RunRecord> Orchestrator::interject(const std::string& run_id, const DiscussionAction& action) {
  std::shared_ptr<RunRecord> run = find_run(run_id);
  if (!run) return nullptr;
  const bool waiting = run->status == RunStatus::awaiting_final_input;
  const bool allowed = waiting || (run->status == RunStatus::running && seat_still_to_speak(*run));
  const std::string message(trim_unicode(action.message));
  if (!allowed || message.empty()) return run;

  std::string prefix;
  if (action.action == DiscussionActionKind::question && action.target_agent) {
    // A target that matches no active seat leaves the prefix empty; the message is still added,
    // just not addressed to anyone.
    for (const Seat& seat : active_seats(*run)) {
      if (seat.id == *action.target_agent) prefix = "问" + std::string(seat.name) + "：";
    }
  }
  DiscussionTurn turn;
  turn.id = random_uuid();
  turn.speaker_type = SpeakerType::user;
  turn.speaker_id = "user";
  turn.speaker_name = "你";
  turn.role_label = waiting ? "最终补充" : "参与者";
  turn.content = prefix + message;
  turn.round = static_cast<int>(run->discussion_round);
  turn.stage = TurnStage::user_input;
  run->discussion_turns.push_back(std::move(turn));
  // Counts the turn appended above: 3 turns give 48, and 7 would give 96 and are capped at 90. A
  // run waiting for final input reports 90 at once.
  const int progress =
      waiting ? 90 : static_cast<int>(std::min<std::size_t>(90, 12 + 12 * run->discussion_turns.size()));
  emit(*run, "user_interjected", "discussion", "你的补充已进入公开讨论", progress,
       {{"target_agent", action.target_agent ? nlohmann::json(*action.target_agent) : nlohmann::json()}});
  return run;
}

// Continuing adds nothing to the discussion, so the run is returned as it stands; other actions
// are treated as user input.
std::shared_ptr<RunRecord> Orchestrator::advance(const std::string& run_id, const DiscussionAction& action) {
  if (action.action == DiscussionActionKind::continue_) return find_run(run_id);
  return interject(run_id, action);
}

// The id is taken by value because the coroutine can suspend and outlive the caller's string. Runs
// that are neither failed nor running come back unchanged.
boost::asio::awaitable<std::shared_ptr<RunRecord>> Orchestrator::retry_turn(std::string run_id) {
  std::shared_ptr<RunRecord> run = find_run(run_id);
  if (!run) co_return nullptr;
  if (run->status != RunStatus::failed && run->status != RunStatus::running) co_return run;
  co_return co_await restart_loop(run_id);
}

boost::asio::awaitable<std::shared_ptr<RunRecord>> Orchestrator::resume_with_limits(std::string run_id,
                                                                                    RunLimits limits) {
  std::shared_ptr<RunRecord> run = find_run(run_id);
  if (!run) co_return nullptr;
  // A run stopped for another reason is refused, since higher limits would not remove what stopped
  // it.
  if (run->status != RunStatus::stopped ||
      (run->limit_reason != "max_tokens" && run->limit_reason != "max_model_calls")) {
    throw RunRequestError("只有达到模型调用或 Token 上限而停止的运行可以提额续跑。");
  }
  const std::int64_t tokens_used = run->usage.input_tokens + run->usage.output_tokens;
  // Both limits must exceed current use, whichever one stopped the run. With 40000 tokens used,
  // 40000 is refused and 40001 passes.
  if (limits.max_tokens <= tokens_used) {
    throw RunRequestError("新的 Token 上限必须高于当前累计用量（" + std::to_string(tokens_used) + "）。");
  }
  if (limits.max_model_calls <= run->usage.model_calls) {
    throw RunRequestError("新的模型调用上限必须高于当前调用次数（" + std::to_string(run->usage.model_calls) + "）。");
  }
  co_return co_await restart_loop(run_id, limits);
}

// Waits for the run's task to end before removing the row, so that the task cannot write to a run
// that is already gone. The result tells whether a row was removed.
boost::asio::awaitable<bool> Orchestrator::delete_run(std::string run_id) {
  std::shared_ptr<RunRecord> run;
  try {
    run = find_run(run_id);
  } catch (const store::CorruptRecordError&) {
    // A row that no longer reads back has no live work; the user can still remove it.
    const bool removed = runs_.delete_run(run_id);
    remember_deleted(run_id, nullptr);
    co_return removed;
  }
  if (!run) co_return false;
  {
    // From here on nothing may start work on the run or write it.
    const PendingRequest pending(deleting_runs_, run_id);
    // The task is looked up again after each wait, because the coroutine was suspended and another
    // task may have been registered meanwhile.
    for (auto task = task_of(run_id); task && !task->finished(); task = task_of(run_id)) {
      // In other states the task is not cancelled but allowed to finish by itself.
      if (run->status == RunStatus::queued || run->status == RunStatus::running) {
        auto& flag = cancel_flags_[run_id];
        // Indexing the map creates an empty entry when the run has no flag yet, so one is made
        // before it is set.
        if (!flag) flag = std::make_shared<bool>(false);
        *flag = true;
        task->cancel();
      }
      co_await task->wait();
    }
    const bool removed = runs_.delete_run(run_id);
    // Recorded before the live entry is erased. The memory of it is a weak reference and does not
    // keep the record alive.
    remember_deleted(run_id, run);
    deferred_events_.erase(run_id);
    tasks_.erase(run_id);
    cancel_flags_.erase(run_id);
    run_locks_.erase(run_id);
    live_runs_.erase(run_id);
    co_return removed;
  }
}

void Orchestrator::remember_deleted(const std::string& run_id, const std::shared_ptr<RunRecord>& run) {
  deleted_runs_[run_id] = run;
  // Entries whose run nothing holds any more, dropped whenever the set has
  // doubled since the last sweep: linear in the deletions, bounded by the
  // runs still held.
  if (deleted_runs_.size() < 2 * deleted_runs_after_sweep_ + 64) return;
  // A deletion remembered without a record is expired from the start and goes at the next sweep.
  std::erase_if(deleted_runs_, [](const auto& entry) { return entry.second.expired(); });
  // Sets the next threshold: with none left the next sweep comes at 64 entries, with 100 left at
  // 264.
  deleted_runs_after_sweep_ = deleted_runs_.size();
}

// Includes expired entries that no sweep has dropped yet.
std::size_t Orchestrator::remembered_deletions() const { return deleted_runs_.size(); }

// Returns the ids of the runs whose work was started again. A run that fails its checks is marked
// failed and the loop goes on, so one bad run does not hold up the others.
std::vector<std::string> Orchestrator::recover_incomplete_runs() {
  std::vector<std::string> resumed;
  for (RunRecord& stored : runs_.list_unfinished_runs()) {
    // Runs under high-risk control are left exactly as stored, neither resumed nor failed.
    if (runs_.has_high_risk_control(stored.id)) continue;
    if (stored.status != RunStatus::queued && stored.status != RunStatus::running) continue;
    const std::shared_ptr<RunRecord> run = register_live(std::move(stored));
    try {
      // Assignments, credentials and the checkpoint are checked before any task starts, so a run
      // that cannot resume makes no model call.
      complete_run_assignments(providers_, *run);
      check_credentials(*run, false, options_.has_credential);
      if (!runs_.has_checkpoint(run->id)) {
        throw RunRequestError("找不到有效工作流 checkpoint，无法安全自动恢复。");
      }
    } catch (const std::exception& error) {
      // Failed is one of the two states that retry_turn accepts, so the user can start the run
      // again later.
      run->status = RunStatus::failed;
      run->recoverable = true;
      run->error = error.what();
      emit(*run, "run_failed", "recovery", "启动恢复未执行模型调用", 100, {{"error", *run->error}});
      continue;
    }
    auto cancel = std::make_shared<bool>(false);
    start_task(run, resumed_pass(run, cancel), cancel);
    resumed.push_back(run->id);
  }
  return resumed;
}

}  // namespace veltrin::engine
