// Admitting a run request: everything `start` checks and builds before the
// run is saved and handed to its background task.

#include "engine/orchestrator.hpp"

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "decisions/memory_store.hpp"
#include "decisions/readiness.hpp"
#include "decisions/readiness_records.hpp"
#include "engine/deliberation_template.hpp"
#include "engine/output_contract.hpp"
#include "engine/question_analyzer.hpp"
#include "engine/run_forks.hpp"
#include "engine/run_source_snapshot.hpp"
#include "engine/seats.hpp"
#include "engine/template_rules.hpp"
#include "engine/workflow_tier.hpp"
#include "engine/assignment_resolution.hpp"
#include "sources/source_store.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::engine {

namespace {

// Counted in code points and applied to the instructions and history, before any memory text is
// merged in.
constexpr std::size_t MAX_PROJECT_CONTEXT = 12000;
// Applies when the request does not name its sources; an explicit selection is not cut to this
// number.
constexpr std::size_t DEFAULT_PROJECT_SOURCES = 20;

// Empty parts add no separator, so "a", "" and "b" joined by a blank line give one blank line
// between a and b, not two.
std::string join_nonempty(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// Common shape for inputs loaded from a live project, inputs taken over frozen and a run without a
// project, where the members stay empty.
struct ProjectInputs {
  std::optional<std::string> project_id;
  std::string name;
  std::string context;
  std::vector<JsonValue> sources;
};

// Requires request.project_id to be set, since it is dereferenced at once; admit calls this just
// in that case.
ProjectInputs load_project(sources::SourceStore* projects, store::RunStore& runs, const RunCreate& request) {
  // A missing project store ends in the same refusal as an unknown project.
  const std::optional<sources::ProjectRecord> project =
      projects != nullptr ? projects->get_project(*request.project_id) : std::nullopt;
  if (!project) throw RunRequestError("资料空间不存在");
  ProjectInputs inputs;
  inputs.project_id = project->id;
  inputs.name = project->name;

  // Newest first, as the project lists them.
  const std::vector<sources::ProjectSource> all = projects->list_sources(project->id);
  // These point into the list above, which must stay alive and unchanged until the snapshots are
  // made.
  std::vector<const sources::ProjectSource*> kept;
  // An absent selection and an empty one differ: absent takes the newest sources by default, empty
  // takes none. Walking the project's list rather than the request keeps the newest-first order
  // and yields a source once even if its id was sent twice.
  if (request.source_ids) {
    for (const sources::ProjectSource& source : all) {
      if (std::find(request.source_ids->begin(), request.source_ids->end(), source.id) != request.source_ids->end()) {
        kept.push_back(&source);
      }
    }
    // The list holds this project's sources, so an id from another project finds no match. One
    // such id refuses the whole request instead of being dropped.
    for (const std::string& wanted : *request.source_ids) {
      const bool found = std::any_of(kept.begin(), kept.end(),
                                     [&](const sources::ProjectSource* source) { return source->id == wanted; });
      if (!found) throw RunRequestError("部分资料不存在或不属于当前资料空间");
    }
  } else {
    // With 25 sources this keeps the first 20; with 7 it keeps all 7.
    for (std::size_t i = 0; i < std::min(all.size(), DEFAULT_PROJECT_SOURCES); ++i) kept.push_back(&all[i]);
  }
  for (const sources::ProjectSource* source : kept) {
    // Skipped after the selection checks, so naming a source without text is no error. It still
    // takes up one of the default 20 places.
    if (source->content.empty()) continue;
    inputs.sources.emplace_back(to_json(sources::snapshot_of(*source)));
  }

  std::vector<std::string> parts;
  const std::string instructions(trim_unicode(project->instructions));
  if (!instructions.empty()) parts.push_back("资料空间固定说明：" + instructions);
  if (request.include_project_history) {
    const std::vector<RunRecord> history = runs.list_project_decisions(project->id, 3);
    // Walks the list from its end while numbering upwards: with three runs, index 2 becomes number
    // 1 and index 0 becomes number 3. The test happens before the decrement, so the unsigned index
    // is not used after wrapping.
    for (std::size_t i = history.size(); i-- > 0;) {
      const std::size_t number = history.size() - i;
      // Relies on the listed runs having a final decision. The answer is cut by code points, so a
      // multi-byte character is not split.
      parts.push_back("历史审议 " + std::to_string(number) + "：" + history[i].question + "\n结论：" +
                      std::string(code_point_prefix(history[i].final_decision->final_answer, 1600)));
    }
  }
  // The cut takes text from the end, so the instructions at the front outlast the history.
  inputs.context = std::string(code_point_prefix(join_nonempty(parts, "\n\n"), MAX_PROJECT_CONTEXT));
  return inputs;
}

// Both tests are needed: indexing a const object by a missing key is undefined in the JSON
// library, and reading a non-string as a string throws.
std::string text_field(const nlohmann::json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// Gathers the question, the project context and the title and content of the sources for the
// high-risk check. Call it after the memory text has been merged into the context, or that text
// escapes the check.
std::string effective_input(const RunCreate& request, const ProjectInputs& project) {
  std::vector<std::string> parts{request.question, project.context};
  for (const JsonValue& source : project.sources) {
    parts.push_back(text_field(*source, "title") + "\n" + snapshot_content(*source));
  }
  return join_nonempty(parts, "\n\n");
}

}  // namespace

// What admit passes to start: the finished record and the rows to be saved with it. The optional
// parts stay empty when the request did not ask for them.
struct Orchestrator::Admission {
  RunRecord run;
  std::optional<store::ReadinessOverrideRow> readiness_override;
  std::optional<decisions::RunFork> fork;
  std::vector<decisions::RunMemorySnapshotItem> memory_snapshot;
};

// Passes the same three inputs that admit uses, so a stored run can be analysed again on the same
// terms.
QuestionAnalysis analyze_run_question(const RunRecord& run) {
  return analyze_question(run.question, run.mode, static_cast<int>(run.limits.max_tokens));
}

providers::AgentAssignmentsConfig Orchestrator::default_assignment_config(const std::string& provider_id,
                                                                          const std::optional<std::string>& model,
                                                                          Mode mode) const {
  return engine::default_assignment_config(providers_, provider_id, model.value_or(""), mode);
}

// Checks the request, gathers its inputs and builds the record without saving the run. Refusals
// leave as RunRequestError. The high-risk case is created last, so a request refused by an earlier
// check leaves no case behind.
Orchestrator::Admission Orchestrator::admit(const RunCreate& request,
                                            const std::optional<std::string>& high_risk_actor,
                                            const std::optional<FrozenInputs>& frozen,
                                            const std::optional<ForkInputs>& fork_inputs) {
  RunAssignments assignments = resolve_run_assignments(providers_, request);
  const QuestionAnalysis analysis = analyze_question(request.question, request.mode,
                                                     static_cast<int>(request.limits.max_tokens));
  const decisions::DecisionReadiness readiness = decisions::analyze_readiness(request.question, request.high_risk);
  const DeliberationTemplate& deliberation = lookup_template(request.template_id);
  const OutputContractDefinition& contract = lookup_output_contract(request.output_contract);

  // First of two high-risk gates: it judges the question, template and contract before any project
  // data is loaded. The second gate repeats the question check with the gathered text.
  if ((decisions::question_requires_high_risk_control(request.question) ||
       requires_high_risk_control(deliberation, contract)) &&
      !request.high_risk) {
    throw RunRequestError("此问题、模板或输出契约必须启用高风险控制，不能通过普通流程继续");
  }
  if (const auto conflict = template_contract_conflict(deliberation, request.output_contract)) {
    throw RunRequestError(*conflict);
  }
  // The selection as the user previewed it: a memory that is no longer
  // usable refuses the run rather than being dropped from it.
  decisions::MemoryPreview memory;
  if (!request.selected_memory_ids.empty()) {
    memory = decisions::MemoryStore(runs_.store()).preview_memories(request.selected_memory_ids);
    if (!memory.excluded_memory_ids.empty()) throw RunRequestError(std::string(decisions::MEMORY_SELECTION_REFUSED));
  }

  // The clamp keeps the count within the PARTICIPANTS entries read below: a recommendation of 0
  // becomes 1, and 6 becomes 4.
  const std::size_t seat_count = static_cast<std::size_t>(std::clamp<std::int64_t>(analysis.recommended_agents, 1, 4));
  ProjectInputs project;
  // Frozen inputs take precedence over the live project, which is not consulted at all, so later
  // edits to its sources do not reach this run.
  if (frozen) {
    project.project_id = request.project_id;
    project.name = frozen->project_name;
    project.context = frozen->project_context;
    for (const JsonValue& source : frozen->sources) project.sources.emplace_back(current_snapshot_form(*source));
  } else if (request.project_id) {
    // An empty source list passes without a project, since it selects nothing.
    project = load_project(options_.projects, runs_, request);
  } else if (request.source_ids && !request.source_ids->empty()) {
    throw RunRequestError("选择资料前必须先选择资料空间");
  }
  // Also applies to frozen inputs, and must come before the next check so that the memories are
  // judged too.
  project.context = decisions::with_memory_context(project.context, memory.rendered_context);
  // A harmless question can still be refused here because a memory, a source or the project
  // history contains high-risk content.
  if (decisions::question_requires_high_risk_control(effective_input(request, project)) && !request.high_risk) {
    throw RunRequestError("所选记忆、资料或项目上下文包含专业风险内容，必须启用高风险控制");
  }

  RunRecord run;
  // Chosen before saving because the readiness override and the high-risk case both need the id.
  run.id = random_uuid();
  run.question = request.question;
  run.mode = request.mode;
  run.workflow_strategy = request.workflow_strategy;
  run.limits = request.limits;
  run.auto_summarize = request.auto_summarize;
  run.output_contract = request.output_contract;
  // The run-level provider, model and protocol mirror the first seat. They must be copied before
  // the seats are moved into the record below; at() throws if there is no seat.
  run.provider_id = assignments.seats.at(0).provider_id;
  run.model = assignments.seats.at(0).model;
  run.protocol = std::string(enum_text(assignments.seats.at(0).protocol));
  run.reasoning_effort = workflow_effort(request.mode);
  run.workflow_engine = "state_graph";
  run.status = RunStatus::queued;
  run.created_at = utc_now();
  run.updated_at = run.created_at;
  run.analysis = analysis;
  run.readiness = decisions::to_json(readiness);
  for (std::size_t i = 0; i < seat_count; ++i) run.participant_roles.push_back(seat_json(PARTICIPANTS[i]));
  run.assignment_schema_version = CURRENT_ASSIGNMENT_SCHEMA_VERSION;
  run.seat_assignments = std::move(assignments.seats);
  run.finalizer_assignment = std::move(assignments.finalizer);
  run.high_risk_control = request.high_risk;
  run.project_id = project.project_id;
  run.project_name = project.name;
  run.project_context = project.context;
  run.template_id = deliberation.id;
  run.template_name = deliberation.name;
  run.source_snapshots = project.sources;
  // Must read the included memories before the next statement moves them into the admission.
  run.memory_snapshot = decisions::snapshot_json(memory.included);

  // The local record is moved from here on, so the steps below work on admission.run.
  Admission admission{std::move(run), std::nullopt, std::nullopt, std::move(memory.included)};
  if (fork_inputs) admission.fork = prepare_fork(admission.run, fork_inputs->parent, fork_inputs->request);
  if (request.readiness_override) {
    const decisions::ReadinessOverride override_record =
        decisions::make_readiness_override(admission.run.id, request.readiness_override_reason, readiness);
    admission.readiness_override = store::ReadinessOverrideRow{
        override_record.id, compact_json(decisions::to_json(override_record)), format_iso(override_record.created_at)};
  }
  // The request flag alone is not enough: a control service and a named actor must both be
  // present. If saving fails later, start blocks the case created here.
  if (request.high_risk) {
    if (options_.high_risk == nullptr || !high_risk_actor) {
      throw RunRequestError("高风险运行需要服务端控制服务和明确的操作主体");
    }
    options_.high_risk->create_case(admission.run, *high_risk_actor);
  }
  return admission;
}

// Admits, saves, registers the live record and then starts the task, in that order, so the task
// has a saved or registered run to work on. An error thrown by admit passes straight to the
// caller, as nothing has been saved yet.
RunRecord Orchestrator::start(const RunCreate& request, const std::optional<std::string>& high_risk_actor,
                              const std::optional<FrozenInputs>& frozen,
                              const std::optional<ForkInputs>& fork_inputs) {
  Admission admission = admit(request, high_risk_actor, frozen, fork_inputs);
  try {
    if (admission.fork) {
      runs_.save_forked_run(admission.run, fork_row(*admission.fork));
    } else {
      store::RunRowsWriter with_run;
      // The callback owns copies of the id and time and takes over the items, so it does not
      // depend on the admission, whose record is moved out later. Without memories it stays empty.
      if (!admission.memory_snapshot.empty()) {
        // The snapshot row is stored in the run's own first commit.
        with_run = [&store = runs_.store(), run_id = admission.run.id, created_at = admission.run.created_at,
                    items = std::move(admission.memory_snapshot)] {
          decisions::MemoryStore(store).insert_run_memory_snapshot(run_id, items, created_at);
        };
      }
      runs_.create_run(admission.run, admission.readiness_override, std::move(with_run));
    }
  } catch (...) {
    // The case was created during admission, before this save, and would otherwise stay open for a
    // run that was not stored.
    if (request.high_risk && options_.high_risk != nullptr) {
      try {
        options_.high_risk->block_due_persistence_failure(admission.run.id);
      } catch (...) {
        // The save failure is what the caller needs to hear about.
      }
    }
    // The inner handler has ended by now, so this rethrows the save error and not a failure from
    // blocking the case.
    throw;
  }
  // The admission's record is moved out here; the id must come from the live run afterwards. The
  // fork member is untouched and still usable.
  const std::shared_ptr<RunRecord> run = register_live(std::move(admission.run));
  if (admission.fork) {
    runs_.seed_events(run->id);
    announce_fork(runs_, *admission.fork);
  }

  // The answer is the run as created: on the loop the task's first stretch
  // runs before start_task returns and already moves the live record on.
  RunRecord created = *run;
  // Shared between the coroutine and the task bookkeeping, so setting it once reaches the running
  // work.
  auto cancel = std::make_shared<bool>(false);
  start_task(run, execute(run, cancel), cancel);
  // The task's first stretch stored the new run with its first event, in the
  // commit of its own first save; a task that stopped before any save leaves
  // the run to be stored here, as it was created.
  try {
    (void)runs_.write_creation(run->id);
  } catch (...) {
    *cancel = true;
    // The flag is already set at this point. The lookup can come back empty, hence the test before
    // cancelling.
    if (const auto task = task_of(run->id)) task->cancel();
    if (request.high_risk && options_.high_risk != nullptr) {
      try {
        options_.high_risk->block_due_persistence_failure(run->id);
      } catch (...) {
        // The save failure is what the caller needs to hear about.
      }
    }
    throw;
  }
  return created;
}

}  // namespace veltrin::engine
