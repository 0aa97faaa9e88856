#pragma once

// The orchestrator turns run requests into runs and drives each run in a
// background task through the checkpointed debate loop, saving the run and
// announcing every step as an event.

#include "decisions/run_fork.hpp"
#include "engine/background_tasks.hpp"
#include "engine/run_create.hpp"
#include "engine/run_event.hpp"
#include "engine/run_lock.hpp"
#include "engine/run_record.hpp"
#include "engine/turn_generation.hpp"
#include "engine/workflow_runner.hpp"
#include "engine/assignment_resolution.hpp"
#include "providers/provider_map.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veltrin::store {
class RunStore;
}

namespace veltrin::sources {
class SourceStore;
}

namespace veltrin::engine {

// The analysis a run gets when it starts: its question, mode and token budget.
QuestionAnalysis analyze_run_question(const RunRecord& run);

// The high-risk control, when the service has one.
class HighRiskGate {
 public:
  virtual ~HighRiskGate() = default;
  virtual void create_case(const RunRecord& run, const std::string& actor) = 0;
  virtual void block_due_persistence_failure(const std::string& run_id) = 0;
  virtual void assert_model_call_allowed(const std::string& run_id) = 0;
};

// A refused run request; the message is the user's text.
class RunRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OrchestratorOptions {
  std::filesystem::path checkpoint_path;
  BackendFactory build_backend;
  HighRiskGate* high_risk = nullptr;
  // Whether a key is available for a profile; a run never falls back to the
  // mock when one is missing.
  providers::CredentialLookup has_credential;
  // Projects whose sources a run may be started on; none: every project id
  // is unknown.
  sources::SourceStore* projects = nullptr;
  // Model prices and the live switch; none: calls are not priced.
  const providers::PreferenceStore* preferences = nullptr;
};

// Runs kept in memory after nothing uses them any more, before they are let go.
inline constexpr std::size_t MAX_IDLE_LIVE_RUNS = 64;

class Orchestrator final : public RunActions {
 public:
  Orchestrator(boost::asio::any_io_executor executor, store::RunStore& runs, providers::ProviderMap& providers,
               OrchestratorOptions options);
  ~Orchestrator() override;

  // Inputs a rerun or fork carries over from an earlier run instead of
  // reading the project again.
  struct FrozenInputs {
    std::vector<JsonValue> sources;
    std::string project_name;
    std::string project_context;
  };

  // The completed run a fork starts from, and what the user changed.
  struct ForkInputs {
    RunRecord parent;
    decisions::RunForkCreate request;
  };

  // Admits, saves and starts a run; answers it with status "queued". A fork
  // is saved with its lineage record and announced after its first event.
  RunRecord start(const RunCreate& request, const std::optional<std::string>& high_risk_actor = std::nullopt,
                  const std::optional<FrozenInputs>& frozen = std::nullopt,
                  const std::optional<ForkInputs>& fork_inputs = std::nullopt);

  // A new run from a completed one that reuses the seats the parent finished
  // up to the request's checkpoint. Throws RunRequestError with the user's
  // text when the fork cannot reuse them safely.
  RunRecord fork(const RunRecord& parent, const decisions::RunForkCreate& request,
                 const std::optional<std::string>& actor);
  // Whether a fork of the run is itself under high-risk control, and so
  // needs the actor that a high-risk run is created by.
  bool fork_is_high_risk(const RunRecord& parent);

  // Adds the user's words to the public discussion when the run can take them.
  std::shared_ptr<RunRecord> interject(const std::string& run_id, const DiscussionAction& action);
  std::shared_ptr<RunRecord> advance(const std::string& run_id, const DiscussionAction& action);
  boost::asio::awaitable<std::shared_ptr<RunRecord>> retry_turn(std::string run_id);
  // Throws RunRequestError when the run did not stop at a budget or the new
  // limits are not above what was spent.
  boost::asio::awaitable<std::shared_ptr<RunRecord>> resume_with_limits(std::string run_id, RunLimits limits);
  // Stops the run's work, then deletes it with everything that belongs to it.
  boost::asio::awaitable<bool> delete_run(std::string run_id);
  // Resumes runs a shut-down interrupted; answers the ids resumed.
  std::vector<std::string> recover_incomplete_runs();

  // Starts the final synthesis of a run waiting for the user's final input;
  // any other run is answered unchanged, an unknown one with null. A task of
  // the run that has not ended yet is waited for first. Assignment and
  // credential failures of the finalizer pass to the caller.
  boost::asio::awaitable<std::shared_ptr<RunRecord>> summarize(std::string run_id);

  // Cancels the run's work and marks it cancelled; null for an unknown run.
  boost::asio::awaitable<std::shared_ptr<RunRecord>> cancel(std::string run_id);

  // Restarts the debate loop of a failed or interrupted run from its newest
  // checkpoint, with new limits when given; null for an unknown run.
  boost::asio::awaitable<std::shared_ptr<RunRecord>> restart_loop(std::string run_id,
                                                                  std::optional<RunLimits> limits = std::nullopt);

  // Stops all background work for process exit, leaving runs recoverable.
  boost::asio::awaitable<void> shutdown();

  // The live record of the run, else the stored one (registered as live), else null.
  std::shared_ptr<RunRecord> find_run(const std::string& run_id);
  // Runs held in memory, for tests and diagnostics.
  std::size_t live_run_count() const { return live_runs_.size(); }
  std::shared_ptr<BackgroundTask> task_of(const std::string& run_id) const;
  // Whether the run is held in memory (started, steered or read since start-up).
  bool is_live(const std::string& run_id) const { return live_runs_.count(run_id) > 0; }
  bool shutting_down() const { return shutting_down_; }

  // RunActions
  void save(RunRecord& run) override;
  void emit(RunRecord& run, std::string type, std::string stage, std::string message, int progress,
            const nlohmann::json& data) override;
  void emit_with_next_save(RunRecord& run, std::string type, std::string stage, std::string message, int progress,
                           const nlohmann::json& data) override;
  void settle(RunRecord& run) override;
  void assert_model_call_allowed(const RunRecord& run) override;
  void begin_live_text(const std::string& run_id, const std::string& speaker_id, int attempt) override;
  void append_live_text(const std::string& run_id, std::string_view text) override;
  void end_live_text(const std::string& run_id, bool finished) override;

  // Default assignment configuration for a provider, model and mode.
  providers::AgentAssignmentsConfig default_assignment_config(const std::string& provider_id,
                                                               const std::optional<std::string>& model,
                                                               Mode mode) const;

  // How many deleted runs are still remembered against late writes (tests).
  std::size_t remembered_deletions() const;

 private:
  struct Admission;
  Admission admit(const RunCreate& request, const std::optional<std::string>& high_risk_actor,
                  const std::optional<FrozenInputs>& frozen, const std::optional<ForkInputs>& fork_inputs);

  boost::asio::awaitable<void> execute(std::shared_ptr<RunRecord> run, std::shared_ptr<bool> cancel);
  StateGraph debate_graph(std::shared_ptr<RunRecord> run, std::shared_ptr<bool> cancel, TurnServices services,
                          std::size_t seat_count);
  // The pass's closing "awaiting_final_input" is handed back unemitted: the
  // caller records the pass's duration first and emits it with that.
  boost::asio::awaitable<std::optional<PendingEvent>> debate_loop(std::shared_ptr<RunRecord> run,
                                                                  std::shared_ptr<bool> cancel, bool resume);
  void finish_pass(RunRecord& run, std::optional<PendingEvent> closing);
  void emit_pending(RunRecord& run, PendingEvent event);
  // The run keeps its final answer and waits for a summarise that stores
  // only the brief and claims; answers the event that says so.
  PendingEvent wait_for_brief_retry(RunRecord& run);
  // The summary seat's answer, the final decision, the brief and its claims.
  boost::asio::awaitable<void> synthesize_once(std::shared_ptr<RunRecord> run);
  boost::asio::awaitable<void> write_final_answer(std::shared_ptr<RunRecord> run, BackendMap& backends);
  void store_brief_and_claims(RunRecord& run);
  boost::asio::awaitable<void> summarise_task(std::shared_ptr<RunRecord> run);
  boost::asio::awaitable<void> resumed_pass(std::shared_ptr<RunRecord> run, std::shared_ptr<bool> cancel);
  // Cancels the run's task and waits until it has ended, again for any task
  // started meanwhile, until none is left.
  boost::asio::awaitable<void> stop_tasks(const std::string& run_id);
  // Refuses to replace a task that has not ended: every task stays tracked.
  void start_task(const std::shared_ptr<RunRecord>& run, boost::asio::awaitable<void> work,
                  std::shared_ptr<bool> cancel);
  std::shared_ptr<RunLock> lock_of(const std::string& run_id);
  // A delete has begun or is done: nothing may write the run any more.
  bool deleted(const std::string& run_id) const;
  // How a task's run ends when its work failed or was cancelled.
  void settle_failure(RunRecord& run, std::exception_ptr failure, const char* stage, const char* message);
  boost::asio::awaitable<void> close_backends(BackendMap& backends);
  void close_in_background(BackendMap backends);

  void stop_for_limit(RunRecord& run, const RunLimitReached& limit);
  void mark_cancelled(RunRecord& run);
  void fail_run(RunRecord& run, std::exception_ptr failure, const char* stage, const char* message);
  std::shared_ptr<RunRecord> register_live(RunRecord run);
  void forget_idle_runs();
  CheckpointStore& checkpoints();

  boost::asio::any_io_executor executor_;
  store::RunStore& runs_;
  providers::ProviderMap& providers_;
  OrchestratorOptions options_;

  std::map<std::string, std::shared_ptr<BackgroundTask>> tasks_;
  std::map<std::string, std::shared_ptr<bool>> cancel_flags_;
  std::map<std::string, std::shared_ptr<RunLock>> run_locks_;
  // Requests under way, by run: overlapping requests count each other, so
  // every one re-checks what the others did while it waited.
  std::map<std::string, int> retrying_runs_;
  std::map<std::string, int> cancelling_runs_;
  std::map<std::string, int> deleting_runs_;
  // Deleted runs that something may still hold (a task or a request waiting
  // at a co_await with the run in hand): a save, event or checkpoint that
  // comes later must not bring them back. Writers work on the live run, so
  // once nothing holds it no late write can come, and its entry goes: the
  // set does not grow with every deletion of the process's life.
  std::map<std::string, std::weak_ptr<RunRecord>, std::less<>> deleted_runs_;
  std::size_t deleted_runs_after_sweep_ = 0;
  void remember_deleted(const std::string& run_id, const std::shared_ptr<RunRecord>& run);
  std::map<std::string, std::shared_ptr<RunRecord>> live_runs_;
  bool shutting_down_ = false;
  // One connection for every run's checkpoints, opened on first use: opening
  // one per pass cost a schema check each time, and closing the last one ran a
  // checkpoint with its syncs on the loop.
  std::unique_ptr<CheckpointStore> checkpoints_;
  // Events that go out with their run's next save (emit_with_next_save).
  struct DeferredEvents {
    std::shared_ptr<RunRecord> run;
    std::vector<RunEvent> events;
  };
  std::map<std::string, DeferredEvents> deferred_events_;
  // One commit for the run, the events waiting for it and `events`; then
  // the checkpoint rows that were waiting for that save.
  void save_with_events(RunRecord& run, std::vector<RunEvent> events);
  void write_deferred_events();
};

}  // namespace veltrin::engine
