/*
 * Starts a new run from a completed one without changing the parent. Orchestrator::fork checks the
 * request, builds a RunCreate from the parent's settings with the requested changes, and passes it
 * to start along with the parent's frozen sources and project text. prepare_fork fills the child
 * with the turns and candidates it can reuse and answers the lineage record, so the child needs
 * its id, mode and limits by then. fork_row and announce_fork turn that same record into a store
 * row and an event.
 */
#include "engine/run_forks.hpp"

#include "common/hashing.hpp"
#include "common/text.hpp"
#include "engine/orchestrator.hpp"
#include "engine/seats.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::engine {

namespace {

constexpr const char* ONLY_COMPLETED = "只有已完成的 Run 可以创建不可变分叉";

bool is_completed_with_answer(const RunRecord& run) {
  return run.status == RunStatus::completed && run.final_decision.has_value();
}

providers::AgentModelAssignment unresolve(const providers::ResolvedAgentAssignment& resolved) {
  providers::AgentModelAssignment assignment;
  assignment.role = resolved.role;
  assignment.provider_id = resolved.provider_id;
  assignment.model = resolved.model;
  assignment.protocol = resolved.protocol;
  assignment.reasoning_effort = resolved.reasoning_effort;
  assignment.max_output_tokens = resolved.max_output_tokens;
  assignment.temperature = resolved.temperature;
  assignment.timeout_seconds = resolved.timeout_seconds;
  return assignment;
}

}  // namespace

std::optional<providers::AgentAssignmentsConfig> assignment_config_of(const RunRecord& run) {
  // All or nothing: with three seats, or without a finalizer, no assignment is carried over, and
  // fork passes on just the parent's provider_id and model.
  if (run.seat_assignments.size() != 4 || !run.finalizer_assignment) return std::nullopt;
  providers::AgentAssignmentsConfig config;
  config.schema_version = run.assignment_schema_version;
  // Drops any seats a fresh config starts with, so the result holds exactly the parent's four.
  config.seats.clear();
  for (const auto& seat : run.seat_assignments) config.seats.push_back(unresolve(seat));
  config.finalizer = unresolve(*run.finalizer_assignment);
  return config;
}

decisions::RunFork prepare_fork(RunRecord& child, const RunRecord& parent, const decisions::RunForkCreate& request) {
  if (!is_completed_with_answer(parent)) throw RunRequestError(ONLY_COMPLETED);
  const std::vector<Seat> parent_seats = active_seats(parent);
  int reusable = 0;
  try {
    reusable = decisions::reusable_seat_count(request.checkpoint, static_cast<int>(parent_seats.size()));
  } catch (const decisions::ForkError& error) {
    throw RunRequestError(error.what());
  }
  const std::size_t count = static_cast<std::size_t>(reusable);
  // Reused turns were spoken in the parent's mode, so a different mode is accepted only when the
  // count is 0.
  if (reusable > 0 && child.mode != parent.mode) throw RunRequestError("切换审议模式时只能从讨论开始前创建分叉");
  const std::vector<Seat> child_seats = active_seats(child);
  if (child_seats.size() < count) throw RunRequestError("新情景的席位数量少于所选分叉点，不能安全复用");
  // Only the reused positions must match. With a count of 2, seats 0 and 1 need the same ids in
  // the same order, while later seats may differ.
  for (std::size_t i = 0; i < count; ++i) {
    if (child_seats[i].id != parent_seats[i].id) throw RunRequestError("新情景的席位布局与父 Run 不一致，不能安全复用");
  }
  const auto agent_turns = static_cast<std::size_t>(
      std::count_if(parent.discussion_turns.begin(), parent.discussion_turns.end(),
                    [](const DiscussionTurn& turn) { return turn.speaker_type == SpeakerType::agent; }));
  if (agent_turns < count || parent.candidates.size() < count) {
    throw RunRequestError("父 Run 没有足够的已完成席位用于所选分叉点");
  }

  decisions::RunFork fork;
  // The break below fires when the agent count reaches the target, so without this guard a target
  // of 0 would never stop the loop and the whole discussion would be copied.
  if (count > 0) {
    std::size_t agents = 0;
    for (const DiscussionTurn& turn : parent.discussion_turns) {
      DiscussionTurn copy = turn;
      // Names the direct parent, even for a turn the parent had itself taken from an earlier run.
      copy.reused_from_run_id = parent.id;
      fork.reused_turn_ids.push_back(copy.id);
      child.discussion_turns.push_back(std::move(copy));
      // Turns by other speakers are copied along but not counted. For agent, other, agent, other
      // and a count of 2, the first three are taken and the last is left out.
      if (turn.speaker_type == SpeakerType::agent && ++agents == count) break;
    }
    child.candidates.assign(parent.candidates.begin(), parent.candidates.begin() + static_cast<std::ptrdiff_t>(count));
  }
  child.current_speaker_index = reusable;

  fork.parent_run_id = parent.id;
  fork.child_run_id = child.id;
  fork.checkpoint = request.checkpoint;
  fork.reason = request.reason;
  // Mode and limits are taken from the child, so the record shows the values in force even when
  // the request left them out.
  fork.changed_inputs = nlohmann::json{{"reason", request.reason},
                                       {"prompt_append", request.prompt_append},
                                       {"mode", std::string(enum_text(child.mode))},
                                       {"auto_summarize", request.auto_summarize},
                                       {"limits", to_json(child.limits)}};
  for (std::size_t i = count; i < child_seats.size(); ++i) fork.regenerated_seat_ids.emplace_back(child_seats[i].id);
  decisions::validate(fork);
  return fork;
}

store::ForkRow fork_row(const decisions::RunFork& fork) {
  return store::ForkRow{fork.id, fork.parent_run_id, std::string(enum_text(fork.checkpoint)),
                        compact_json(decisions::to_json(fork)), format_iso(fork.created_at)};
}

void announce_fork(store::RunStore& runs, const decisions::RunFork& fork) {
  RunEvent event;
  event.event_id = "fork-" + fork.child_run_id;
  event.run_id = fork.child_run_id;
  event.type = "run_fork_created";
  event.stage = "setup";
  event.message = "已从历史 Run 创建不可变分叉";
  event.progress = 3;
  event.data = nlohmann::json{{"fork_id", fork.id},
                              {"parent_run_id", fork.parent_run_id},
                              {"checkpoint", std::string(enum_text(fork.checkpoint))},
                              {"reused_turn_count", fork.reused_turn_ids.size()},
                              {"approval_inherited", false}};
  runs.publish(std::move(event));
}

bool Orchestrator::fork_is_high_risk(const RunRecord& parent) {
  // Either source is enough, and an unset flag counts as false; the store is asked only when the
  // record does not already say true.
  return parent.high_risk_control.value_or(false) || runs_.has_high_risk_control(parent.id);
}

RunRecord Orchestrator::fork(const RunRecord& parent, const decisions::RunForkCreate& request,
                             const std::optional<std::string>& actor) {
  if (!is_completed_with_answer(parent)) throw RunRequestError(ONLY_COMPLETED);
  const bool high_risk = fork_is_high_risk(parent);
  // A high-risk run never summarises on its own, forked or not.
  if (high_risk && request.auto_summarize) throw RunRequestError("高风险模式不能开启自动总结。");

  RunCreate create;
  create.question = parent.question;
  // White space alone adds nothing, so the question then stays exactly the parent's.
  const std::string appended(trim(request.prompt_append));
  if (!appended.empty()) create.question += "\n\n新增情景约束：" + appended;
  create.mode = request.mode.value_or(parent.mode);
  create.workflow_strategy = parent.workflow_strategy;
  create.provider_id = parent.provider_id;
  create.model = parent.model;
  create.assignment_config = assignment_config_of(parent);
  create.auto_summarize = request.auto_summarize;
  create.high_risk = high_risk;
  create.limits = request.limits.value_or(parent.limits);
  create.project_id = parent.project_id;
  create.template_id = parent.template_id;
  create.output_contract = parent.output_contract;
  const FrozenInputs frozen{parent.source_snapshots, parent.project_name, parent.project_context};
  return start(create, actor, frozen, ForkInputs{parent, request});
}

}  // namespace veltrin::engine
