#include "engine/orchestrator.hpp"

#include "common/random.hpp"
#include "common/text.hpp"
#include "decisions/memory_store.hpp"
#include "engine/pending_request.hpp"
#include "engine/seats.hpp"
#include "engine/workflow_runner.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace veltrin::engine {

namespace {

// The loop's own way of stopping when its cancel flag is set.
class RunCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "run cancelled"; }
};

bool is_cancellation(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RunCancelled&) {
    return true;
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool has_candidate(const RunRecord& run, std::string_view seat_id) {
  const std::string id = "candidate-" + std::string(seat_id);
  for (const CandidateAnswer& candidate : run.candidates) {
    if (candidate.candidate_id == id) return true;
  }
  return false;
}

// Until a credential store is attached, only keys named by the profile's
// environment variable count.
bool key_in_environment(const providers::ProviderProfile& profile) {
  if (!profile.api_key_reference) return false;
  return !trim(env_value(profile.api_key_reference->c_str()).value_or("")).empty();
}

nlohmann::json debate_state(const RunRecord& run) {
  return {{"run_id", run.id}, {"next_speaker_index", run.current_speaker_index}};
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

Orchestrator::Orchestrator(boost::asio::any_io_executor executor, store::RunStore& runs,
                           providers::ProviderMap& providers, OrchestratorOptions options)
    : executor_(std::move(executor)), runs_(runs), providers_(providers), options_(std::move(options)) {
  if (!options_.has_credential) options_.has_credential = key_in_environment;
  // A run's memory snapshot goes with it; the memories themselves stay.
  runs_.add_run_rows_deleter([](store::Store& store, std::string_view run_id) {
    decisions::MemoryStore(store).delete_run_memory_snapshot(run_id);
  });
}

Orchestrator::~Orchestrator() = default;

// A deleted run's rows would come back through the replacing save and its
// events; whoever still holds the record after the delete writes nothing.
void Orchestrator::save(RunRecord& run) { save_with_events(run, {}); }

namespace {

RunEvent make_event(const RunRecord& run, std::string type, std::string stage, std::string message, int progress,
                    const nlohmann::json& data) {
  RunEvent event;
  event.event_id = random_uuid();
  event.run_id = run.id;
  event.type = std::move(type);
  event.stage = std::move(stage);
  event.message = std::move(message);
  event.progress = progress;
  event.data = data.is_object() ? data : nlohmann::json::object();
  event.created_at = utc_now();
  return event;
}

}  // namespace

void Orchestrator::emit(RunRecord& run, std::string type, std::string stage, std::string message, int progress,
                        const nlohmann::json& data) {
  if (deleted_runs_.contains(run.id)) {
    deferred_events_.erase(run.id);
    return;
  }
  run.updated_at = utc_now();
  std::vector<RunEvent> events;
  events.push_back(make_event(run, std::move(type), std::move(stage), std::move(message), progress, data));
  save_with_events(run, std::move(events));
}

// A seat's "agent_turn_completed" goes out with the next seat's
// "agent_turn_started" a moment later, and "question_analyzed" with the
// first seat's: one commit instead of two. The state the first announces is
// part of what the second saves.
void Orchestrator::emit_with_next_save(RunRecord& run, std::string type, std::string stage, std::string message,
                                       int progress, const nlohmann::json& data) {
  const auto live = live_runs_.find(run.id);
  if (live == live_runs_.end() || live->second.get() != &run) {
    emit(run, std::move(type), std::move(stage), std::move(message), progress, data);
    return;
  }
  if (deleted_runs_.contains(run.id)) return;
  run.updated_at = utc_now();
  DeferredEvents& deferred = deferred_events_[run.id];
  deferred.run = live->second;
  deferred.events.push_back(make_event(run, std::move(type), std::move(stage), std::move(message), progress, data));
}

void Orchestrator::save_with_events(RunRecord& run, std::vector<RunEvent> events) {
  if (deleted_runs_.contains(run.id)) {
    deferred_events_.erase(run.id);
    return;
  }
  std::vector<RunEvent> waiting;
  if (const auto deferred = deferred_events_.find(run.id); deferred != deferred_events_.end()) {
    waiting = std::move(deferred->second.events);
    deferred_events_.erase(deferred);
  }
  // Kept until the commit succeeds: the events that waited then still wait,
  // for the save that reports the failure.
  std::vector<RunEvent> waited = waiting;
  waiting.insert(waiting.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  try {
    if (waiting.empty()) {
      runs_.save_run(run);
    } else {
      // One commit for the state and the events that announce it.
      runs_.save_and_publish(run, std::move(waiting));
    }
  } catch (...) {
    if (const auto live = live_runs_.find(run.id); !waited.empty() && live != live_runs_.end()) {
      deferred_events_[run.id] = DeferredEvents{live->second, std::move(waited)};
    }
    throw;
  }
  if (checkpoints_) checkpoints_->settle();
}

void Orchestrator::settle(RunRecord& run) {
  if (deferred_events_.contains(run.id)) save(run);
  if (checkpoints_) checkpoints_->settle();
}

// Before the checkpoint store commits: a checkpoint never reaches the file
// before the save of the turn it records.
void Orchestrator::write_deferred_events() {
  while (!deferred_events_.empty()) {
    const std::shared_ptr<RunRecord> run = deferred_events_.begin()->second.run;
    if (!run) {
      deferred_events_.erase(deferred_events_.begin());
      continue;
    }
    save(*run);
  }
}

void Orchestrator::assert_model_call_allowed(const RunRecord& run) {
  if (options_.high_risk != nullptr) options_.high_risk->assert_model_call_allowed(run.id);
}

void Orchestrator::begin_live_text(const std::string& run_id, const std::string& speaker_id, int attempt) {
  if (!deleted(run_id)) runs_.begin_live_turn(run_id, speaker_id, attempt);
}

void Orchestrator::append_live_text(const std::string& run_id, std::string_view text) {
  runs_.append_live_text(run_id, text);
}

void Orchestrator::end_live_text(const std::string& run_id, bool finished) { runs_.end_live_turn(run_id, finished); }

std::shared_ptr<RunRecord> Orchestrator::register_live(RunRecord run) {
  if (live_runs_.size() >= MAX_IDLE_LIVE_RUNS) forget_idle_runs();
  auto shared = std::make_shared<RunRecord>(std::move(run));
  live_runs_[shared->id] = shared;
  return shared;
}

// A run that no task and no request holds any more is read back from the
// store when it is next needed (every change to it was saved), so memory
// follows the runs in use, not every run touched since start-up.
void Orchestrator::forget_idle_runs() {
  std::erase_if(live_runs_, [this](const auto& entry) {
    if (entry.second.use_count() != 1) return false;
    const auto task = tasks_.find(entry.first);
    return task == tasks_.end() || task->second->finished();
  });
  std::erase_if(tasks_, [this](const auto& entry) {
    return entry.second->finished() && !live_runs_.contains(entry.first);
  });
}

std::shared_ptr<RunRecord> Orchestrator::find_run(const std::string& run_id) {
  if (const auto live = live_runs_.find(run_id); live != live_runs_.end()) return live->second;
  auto stored = runs_.get_run(run_id);
  if (!stored) return nullptr;
  return register_live(std::move(*stored));
}

std::shared_ptr<BackgroundTask> Orchestrator::task_of(const std::string& run_id) const {
  const auto it = tasks_.find(run_id);
  return it == tasks_.end() ? nullptr : it->second;
}

void Orchestrator::stop_for_limit(RunRecord& run, const RunLimitReached& limit) {
  run.status = RunStatus::stopped;
  run.awaiting_user = false;
  run.recoverable = false;
  run.limit_reason = limit.code();
  run.error = limit.what();
  emit(run, "run_limit_reached", "limits", limit.what(), 100,
       {{"limit", limit.code()}, {"speaker_index", run.current_speaker_index}});
}

void Orchestrator::mark_cancelled(RunRecord& run) {
  if (run.status == RunStatus::cancelled) return;
  run.status = RunStatus::cancelled;
  run.awaiting_user = false;
  run.recoverable = false;
  run.error = "任务已取消";
  emit(run, "run_cancelled", "cancelled", "审议已取消，已保留当前进度", 100, nlohmann::json::object());
}

void Orchestrator::fail_run(RunRecord& run, std::exception_ptr failure, const char* stage, const char* message) {
  run.status = RunStatus::failed;
  run.degraded = true;
  run.recoverable = true;
  run.error = describe_failure(failure, active_seat_timeout(run));
  emit(run, "run_failed", stage, message, 100, {{"error", *run.error}, {"speaker_index", run.current_speaker_index}});
}

namespace {

boost::asio::awaitable<void> close_each(BackendMap& backends) {
  std::set<providers::ModelBackend*> closed;
  for (auto& [key, backend] : backends) {
    if (!backend || !closed.insert(backend.get()).second) continue;
    try {
      co_await backend->aclose();
    } catch (...) {
      // Closing is best effort; the pass has ended either way.
    }
  }
  backends.clear();
}

boost::asio::awaitable<void> close_owned(BackendMap backends) { co_await close_each(backends); }

}  // namespace

boost::asio::awaitable<void> Orchestrator::close_backends(BackendMap& backends) { co_await close_each(backends); }

// Closing is not part of the run's task: the task waits for nothing after
// its last turn, so that turn and the pass's closing state go out in one save,
// and a request that follows the closing state never finds the task still
// running.
void Orchestrator::close_in_background(BackendMap backends) {
  if (backends.empty()) return;
  (void)BackgroundTask::start(executor_, close_owned(std::move(backends)));
}

StateGraph Orchestrator::debate_graph(std::shared_ptr<RunRecord> run, std::shared_ptr<bool> cancel,
                                      TurnServices services, std::size_t seat_count) {
  const auto route = [seat_count](const nlohmann::json& state) {
    return state["next_speaker_index"].get<std::int64_t>() < static_cast<std::int64_t>(seat_count)
               ? std::string("turn")
               : std::string("done");
  };
  StateGraph graph;
  graph.add_instant_step("dispatch", [](nlohmann::json&) {}, route);
  graph.add_step(
      "turn",
      [this, run, cancel, services, seat_count](nlohmann::json& state) -> boost::asio::awaitable<void> {
        if (*cancel || deleted(run->id)) throw RunCancelled();
        std::int64_t next = state["next_speaker_index"].get<std::int64_t>();
        if (next < run->current_speaker_index) {
          state["next_speaker_index"] = run->current_speaker_index;
          co_return;
        }
        // The workflow's checkpoints are not synced with the runs: after a
        // power cut the checkpoint can name a seat past turns the run lost.
        // The record is what clients were answered from, so its seat speaks.
        if (next > run->current_speaker_index) {
          next = run->current_speaker_index;
          state["next_speaker_index"] = next;
        }
        if (next >= static_cast<std::int64_t>(seat_count)) co_return;
        const Seat& seat = PARTICIPANTS[static_cast<std::size_t>(next)];
        if (has_candidate(*run, seat.id)) {
          run->current_speaker_index = std::max(run->current_speaker_index, next + 1);
          save(*run);
          state["next_speaker_index"] = run->current_speaker_index;
          co_return;
        }
        // The turn's last event saved the run, its checkpoint count included.
        co_await generate_turn(services, run, static_cast<std::size_t>(next));
        state["next_speaker_index"] = run->current_speaker_index;
      },
      route);
  graph.add_instant_step("done", [](nlohmann::json&) {}, [](const nlohmann::json&) { return std::string(WORKFLOW_END); });
  graph.set_entry("dispatch");
  // A turn saves its run (announcing its model call) before it first waits.
  graph.let_steps_settle();
  return graph;
}

CheckpointStore& Orchestrator::checkpoints() {
  if (!checkpoints_) {
    checkpoints_ = std::make_unique<CheckpointStore>(options_.checkpoint_path, &runs_.store().durable_log());
    checkpoints_->set_before_commit([this] { write_deferred_events(); });
  }
  return *checkpoints_;
}

boost::asio::awaitable<std::optional<PendingEvent>> Orchestrator::debate_loop(std::shared_ptr<RunRecord> run,
                                                                             std::shared_ptr<bool> cancel,
                                                                             bool resume) {
  BackendMap backends;
  const TurnServices services{*this, options_.build_backend, backends, options_.preferences};
  const std::size_t seat_count = active_seats(*run).size();

  const StateGraph graph = debate_graph(run, cancel, services, seat_count);

  std::exception_ptr failure;
  try {
    CheckpointStore& checkpoints = this->checkpoints();
    // Built outside the co_await: g++ 12 cannot keep an initializer list alive across it.
    nlohmann::json initial_state = debate_state(*run);
    co_await graph.run(checkpoints, run->id, std::move(initial_state), resume);
    // A thread that ended after turns the run did not keep (see the turn
    // step): the seats still due speak in a new thread from the record.
    if (resume && run->current_speaker_index < static_cast<std::int64_t>(seat_count)) {
      nlohmann::json restart_state = debate_state(*run);
      co_await graph.run(checkpoints, run->id, std::move(restart_state), false);
    }
    run->checkpoint_count = checkpoints.count(run->id);
  } catch (...) {
    failure = std::current_exception();
  }
  // The loop's last rows and its last seat's "agent_turn_completed" stay open
  // for the pass's next save, which comes before the task waits again.
  close_in_background(std::move(backends));
  if (failure) std::rethrow_exception(failure);

  if (run->current_speaker_index >= static_cast<std::int64_t>(seat_count) && run->final_decision) {
    // The pass only runs on a run that is not completed: its synthesis kept
    // the answer but never stored the brief and claims (a summarise cut off
    // between the two, or a brief that cannot be stored). The pass finishes
    // them from the kept answer without a model call, and the run waits for
    // the user again when the brief still cannot be stored; left "running",
    // nothing would ever finish it.
    run->status = RunStatus::running;
    co_return std::nullopt;
  }
  if (run->current_speaker_index >= static_cast<std::int64_t>(seat_count)) {
    if (run->auto_summarize) {
      run->status = RunStatus::running;
      run->awaiting_user = false;
      save(*run);
    } else {
      run->status = RunStatus::awaiting_final_input;
      run->awaiting_user = true;
      co_return PendingEvent{"awaiting_final_input", "discussion",
                             std::to_string(seat_count) + " 席发言完成。你可以补充信息，确认后再生成最终答案", 90,
                             nlohmann::json::object()};
    }
  }
  co_return std::nullopt;
}

// The pass's last save, with its closing event when it has one.
void Orchestrator::finish_pass(RunRecord& run, std::optional<PendingEvent> closing) {
  if (!closing) {
    save(run);
    return;
  }
  emit_pending(run, std::move(*closing));
}

void Orchestrator::emit_pending(RunRecord& run, PendingEvent event) {
  emit(run, std::move(event.type), std::move(event.stage), std::move(event.message), event.progress,
       *std::as_const(event.data));
}

boost::asio::awaitable<void> Orchestrator::execute(std::shared_ptr<RunRecord> run, std::shared_ptr<bool> cancel) {
  const auto started = std::chrono::steady_clock::now();
  const bool had_answer = run->final_decision.has_value();
  std::optional<PendingEvent> closing;
  std::exception_ptr failure;
  try {
    run->status = RunStatus::running;
    run->recoverable = false;
    // Goes out with the first seat's announcement a moment later.
    emit_with_next_save(*run, "question_analyzed", "analysis", "问题已放上圆桌，第一位成员正在准备发言", 8,
                        nlohmann::json::object());
    if (!run->analysis) run->analysis = analyze_run_question(*run);
    closing = co_await debate_loop(run, cancel, false);
    if (run->auto_summarize && !run->final_decision) co_await synthesize_once(run);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) settle_failure(*run, failure, "error", "当前席位调用失败，已保留讨论进度");
  run->usage.duration_ms += elapsed_ms(started);
  // The final decision keeps the usage of the task that wrote it, as saved at its end.
  if (!had_answer && run->final_decision) run->final_decision->usage = run->usage;
  run->updated_at = utc_now();
  finish_pass(*run, std::move(closing));
}

void Orchestrator::settle_failure(RunRecord& run, std::exception_ptr failure, const char* stage,
                                  const char* message) {
  try {
    std::rethrow_exception(failure);
  } catch (const RunLimitReached& limit) {
    stop_for_limit(run, limit);
  } catch (...) {
    if (!is_cancellation(failure)) {
      fail_run(run, failure, stage, message);
    } else if (shutting_down_) {
      run.status = RunStatus::running;
      run.recoverable = true;
    } else if (!retrying_runs_.contains(run.id)) {
      mark_cancelled(run);
    }
  }
}

void Orchestrator::start_task(const std::shared_ptr<RunRecord>& run, boost::asio::awaitable<void> work,
                              std::shared_ptr<bool> cancel) {
  if (const auto current = task_of(run->id); current && !current->finished()) {
    // The running task would drop out of the map, and with it every way to stop it.
    throw std::logic_error("run " + run->id + " already has a task");
  }
  cancel_flags_[run->id] = std::move(cancel);
  tasks_[run->id] = BackgroundTask::start(executor_, std::move(work));
}

std::shared_ptr<RunLock> Orchestrator::lock_of(const std::string& run_id) {
  auto& lock = run_locks_[run_id];
  if (!lock) lock = std::make_shared<RunLock>();
  return lock;
}

bool Orchestrator::deleted(const std::string& run_id) const {
  return deleting_runs_.contains(run_id) || deleted_runs_.contains(run_id);
}

boost::asio::awaitable<void> Orchestrator::resumed_pass(std::shared_ptr<RunRecord> run, std::shared_ptr<bool> cancel) {
  const auto started = std::chrono::steady_clock::now();
  const bool had_answer = run->final_decision.has_value();
  std::optional<PendingEvent> closing;
  std::exception_ptr failure;
  try {
    // Held for the whole pass: two passes of one run never overlap.
    const RunLock::Guard guard = co_await RunLock::acquire(lock_of(run->id));
    closing = co_await debate_loop(run, cancel, true);
    // A stop after the final answer was saved but before the run completed
    // leaves it running with its answer: the brief and claims are finished
    // from what was kept, without another model call. Otherwise the pass
    // would end with the run still running and nothing left to move it.
    if (run->final_decision ? run->status == RunStatus::running : run->auto_summarize) {
      co_await synthesize_once(run);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) settle_failure(*run, failure, "discussion", "当前席位恢复失败，已保留公开讨论记录");
  run->usage.duration_ms += elapsed_ms(started);
  // The final decision keeps the usage of the task that wrote it, as saved at its end.
  if (!had_answer && run->final_decision) run->final_decision->usage = run->usage;
  finish_pass(*run, std::move(closing));
}

boost::asio::awaitable<void> Orchestrator::stop_tasks(const std::string& run_id) {
  for (auto task = task_of(run_id); task && !task->finished(); task = task_of(run_id)) {
    if (const auto flag = cancel_flags_.find(run_id); flag != cancel_flags_.end() && flag->second) {
      *flag->second = true;
    }
    task->cancel();
    co_await task->wait();
  }
}

boost::asio::awaitable<std::shared_ptr<RunRecord>> Orchestrator::cancel(std::string run_id) {
  std::shared_ptr<RunRecord> run = find_run(run_id);
  if (!run) co_return nullptr;
  if (run->status == RunStatus::awaiting_final_input) {
    mark_cancelled(*run);
  } else if (run->status == RunStatus::queued || run->status == RunStatus::running) {
    {
      // While this cancel waits, a restart must not start a new pass.
      const PendingRequest pending(cancelling_runs_, run_id);
      auto& flag = cancel_flags_[run_id];
      if (!flag) flag = std::make_shared<bool>(false);
      *flag = true;
      co_await stop_tasks(run_id);
    }
    if (deleted(run_id)) co_return nullptr;  // a delete won meanwhile
    if (run->status != RunStatus::cancelled) mark_cancelled(*run);
  }
  co_return run;
}

boost::asio::awaitable<std::shared_ptr<RunRecord>> Orchestrator::restart_loop(std::string run_id,
                                                                              std::optional<RunLimits> limits) {
  if (!find_run(run_id) || deleted(run_id)) co_return nullptr;
  if (const auto old = task_of(run_id); old && !old->finished()) {
    const PendingRequest retrying(retrying_runs_, run_id);
    old->cancel();
    co_await old->wait();
  }
  // Re-check everything another request may have changed during the wait.
  if (deleted(run_id)) co_return nullptr;
  std::shared_ptr<RunRecord> run = find_run(run_id);
  if (!run) co_return nullptr;
  if (cancelling_runs_.contains(run_id) || shutting_down_) co_return run;
  if (const auto current = task_of(run_id); current && !current->finished()) {
    co_return run;  // an overlapping restart already started the pass
  }
  const bool restartable = limits ? run->status == RunStatus::stopped
                                  : run->status == RunStatus::failed || run->status == RunStatus::running;
  if (!restartable) co_return run;  // the old task ended on its own, in a state a restart does not apply to

  complete_run_assignments(providers_, *run);
  check_credentials(*run, false, options_.has_credential);
  if (limits) run->limits = *limits;
  run->status = RunStatus::running;
  run->awaiting_user = false;
  run->error.reset();
  run->limit_reason.reset();
  run->recoverable = false;
  save(*run);
  auto cancel = std::make_shared<bool>(false);
  start_task(run, resumed_pass(run, cancel), cancel);
  co_return run;
}

boost::asio::awaitable<void> Orchestrator::shutdown() {
  shutting_down_ = true;
  // Again until none is left: a request finishing meanwhile may have started one.
  for (;;) {
    std::vector<std::shared_ptr<BackgroundTask>> running;
    for (auto& [run_id, task] : tasks_) {
      if (task && !task->finished()) {
        task->cancel();
        running.push_back(task);
      }
    }
    if (running.empty()) break;
    for (const auto& task : running) co_await task->wait();
  }
}

}  // namespace veltrin::engine
