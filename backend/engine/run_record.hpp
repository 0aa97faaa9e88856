#pragma once

#include "common/clock.hpp"
#include "common/json_value.hpp"
#include "common/validation.hpp"
#include "engine/candidate_answer.hpp"
#include "engine/context_snapshot.hpp"
#include "engine/discussion.hpp"
#include "engine/final_decision.hpp"
#include "engine/provider_attempt.hpp"
#include "engine/question_analysis.hpp"
#include "engine/review_records.hpp"
#include "engine/run_limits.hpp"
#include "engine/run_values.hpp"
#include "engine/usage.hpp"
#include "providers/assignment_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

// The run: the one document the store keeps per run and every run route
// returns. A copy is a deep copy, so forks and reruns copy and then replace.
struct RunRecord {
  std::string id;        // required; a random UUID for runs created here
  std::string question;  // required
  Mode mode = Mode::standard;  // required
  WorkflowStrategy workflow_strategy = WorkflowStrategy::sequential;
  std::string provider_id;  // required; provider of the first seat's assignment
  std::string model;        // required; model of the first seat's assignment
  // Workflow tier; lowered when an effort fallback happens.
  ReasoningEffort reasoning_effort = ReasoningEffort::high;
  std::string workflow_engine = "legacy";  // runs created here carry "state_graph"
  std::int64_t checkpoint_count = 0;
  ContextSnapshot context_snapshot;
  RunStatus status = RunStatus::queued;  // required
  Timestamp created_at = utc_now();      // required
  Timestamp updated_at = utc_now();      // required; refreshed on every emitted event
  std::optional<QuestionAnalysis> analysis;
  // Decision readiness record, or null.
  JsonValue readiness;
  // At most one per seat, in the order in which they were last produced.
  std::vector<CandidateAnswer> candidates;
  std::vector<Critique> critiques;
  std::vector<VerificationResult> verifications;
  std::vector<RevisedAnswer> revisions;
  std::vector<JudgeScore> scores;
  std::optional<FinalDecision> final_decision;
  UsageSummary usage;
  // Every upstream try in order, tagged with the seat role.
  std::vector<ProviderAttempt> provider_attempts;
  std::optional<std::string> error;  // last user-facing failure text
  // After any fallback to a lower effort or any seat failure.
  bool degraded = false;
  // Protocol mode of the first seat's assignment: "mock", "auto", "responses"
  // or "chat_completions".
  std::string protocol = "mock";
  std::vector<DiscussionTurn> discussion_turns;
  // The active seats, each a JSON object with "id", "name", "role", "brief".
  std::vector<JsonValue> participant_roles;
  // Index of the next seat to speak: the number of active seats that spoke.
  std::int64_t current_speaker_index = 0;
  std::int64_t discussion_round = 1;
  // True exactly while the status is "awaiting_final_input".
  bool awaiting_user = false;
  RunLimits limits;
  // Version of the timeout semantics of the stored assignments.
  int assignment_schema_version = 1;  // 1 to CURRENT_ASSIGNMENT_SCHEMA_VERSION
  // Four entries in seat order, also when fewer seats are active.
  std::vector<providers::ResolvedAgentAssignment> seat_assignments;
  std::optional<providers::ResolvedAgentAssignment> finalizer_assignment;
  bool auto_summarize = false;
  std::optional<bool> high_risk_control;
  // The run may be retried or resumed without losing work.
  bool recoverable = false;
  // "max_model_calls" or "max_tokens" while the run is stopped at a limit.
  std::optional<std::string> limit_reason;
  std::optional<std::string> project_id;
  std::string project_name;
  std::string project_context;
  std::string template_id = std::string(DEFAULT_TEMPLATE_ID);
  std::string template_name = std::string(DEFAULT_TEMPLATE_NAME);
  OutputContractId output_contract = OutputContractId::general_decision;
  // Frozen copies of the sources used, each a JSON object.
  std::vector<JsonValue> source_snapshots;
  // Frozen copies of the injected memories, each a JSON object.
  std::vector<JsonValue> memory_snapshot;
  // Never written by the engine: the store fills in the latest review on read.
  JsonValue decision_review;

  static RunRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

nlohmann::json to_json(const RunRecord& value);
// The same object with the lists that grow during a run (`discussion_turns`,
// `candidates`, `provider_attempts`, `seat_assignments`) left empty, for
// writers that keep those lists' text from one save to the next.
nlohmann::json to_json_without_lists(const RunRecord& value);
void validate(const RunRecord& value);

}  // namespace veltrin::engine
