#pragma once

// How one seat speaks: its context, its instruction, the budget- and
// time-guarded model call with effort fallback, and how failures read.

#include "common/json_value.hpp"
#include "engine/run_record.hpp"
#include "engine/seats.hpp"
#include "providers/model_backend.hpp"
#include "providers/preferences.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::engine {

// A run budget ran out; the run stops rather than fails.
class RunLimitReached : public std::runtime_error {
 public:
  RunLimitReached(std::string code, std::string message)
      : std::runtime_error(std::move(message)), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// What turn generation needs from the orchestrator that owns the run.
class RunActions {
 public:
  virtual ~RunActions() = default;
  virtual void save(RunRecord& run) = 0;
  virtual void emit(RunRecord& run, std::string type, std::string stage, std::string message, int progress,
                    const nlohmann::json& data) = 0;
  // The same event, published with the run's next save or emit instead of a
  // commit of its own. That save comes before the run's task next waits.
  virtual void emit_with_next_save(RunRecord& run, std::string type, std::string stage, std::string message,
                                   int progress, const nlohmann::json& data) = 0;
  // Writes whatever of the run still waits for a save; before the task waits.
  virtual void settle(RunRecord& run) = 0;
  // Refuses a model call the high-risk control forbids; nothing without it.
  virtual void assert_model_call_allowed(const RunRecord& run) = 0;
  // The speaking seat's text as it is written, shown to the run's open
  // streams and never stored; `begin` starts a try's text afresh.
  virtual void begin_live_text(const std::string& /*run_id*/, const std::string& /*speaker_id*/, int /*attempt*/) {}
  virtual void append_live_text(const std::string& /*run_id*/, std::string_view /*text*/) {}
  virtual void end_live_text(const std::string& /*run_id*/, bool /*finished*/) {}
};

using BackendFactory = std::function<std::shared_ptr<providers::ModelBackend>(const nlohmann::json& profile)>;
// One backend per role, provider, model and effort for one loop pass.
using BackendMap = std::map<std::string, std::shared_ptr<providers::ModelBackend>>;

// Which assignment of the run makes a call: a seat by index, or the finalizer.
struct AssignmentRef {
  bool finalizer = false;
  std::size_t seat_index = 0;
};

struct TurnServices {
  RunActions& actions;
  const BackendFactory& build_backend;
  BackendMap& backends;
  // Model prices and the live switch; none: no call is priced.
  const providers::PreferenceStore* preferences = nullptr;
};

// What one answer cost at the preferences' prices; nothing when unpriced.
std::optional<double> call_cost(const TurnServices& services, const std::string& provider_id,
                                const std::string& model, const providers::Generation& generation);

// Appends the seat's turn and candidate and advances the run.
boost::asio::awaitable<void> generate_turn(TurnServices services, std::shared_ptr<RunRecord> run,
                                           std::size_t speaker_index);

// An event not emitted yet. Emitting it saves the run as it is then, so the
// changes made just before it share its commit instead of costing a save.
struct PendingEvent {
  std::string type;
  std::string stage;
  std::string message;
  int progress = 0;
  JsonValue data;
};

// Announces the call ("agent_turn_started", "summary_started"), then makes
// it with effort fallback, timeouts, budgets and the high-risk gate. The
// announcement carries the first attempt's call count; a refused first
// attempt is still announced, with the run as it was, before the refusal is
// thrown.
boost::asio::awaitable<providers::Generation> guarded_call(TurnServices services, std::shared_ptr<RunRecord> run,
                                                           AssignmentRef assignment, std::string prompt,
                                                           std::string system, PendingEvent announcement);

// The instruction that makes a seat a seat.
std::string seat_system_text(const RunRecord& run, const std::vector<Seat>& seats, std::size_t speaker_index);

// The run's sources as numbered evidence blocks; empty without sources.
std::string evidence_text(const RunRecord& run);

std::vector<std::string> effort_plan(const providers::ResolvedAgentAssignment& assignment);
std::string effort_label(std::string_view effort);

bool is_timeout(std::exception_ptr failure);
bool is_retryable(std::exception_ptr failure);

// The user-facing text stored in the run's `error` when a seat fails.
std::string describe_failure(std::exception_ptr failure, long long timeout_seconds = 120);

// Short texts of the seats' stated disagreements, in discussion order.
std::vector<std::string> explicit_disagreements(const RunRecord& run);

void check_budget(const RunRecord& run);

// Seat timeout in whole seconds while a seat is next, else the finalizer's.
long long active_seat_timeout(const RunRecord& run);

}  // namespace veltrin::engine
