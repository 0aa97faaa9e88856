/*
 * Serves the HTTP API of runs: creating, listing and reading them, following their events, and
 * steering them. Handlers that change a run, apart from deletion, check the request, pack the work
 * into a RunAction and hand it to answer_run_action, which runs it under a scope, the client's
 * idempotency key and a payload. The action coroutines call the orchestrator and return a copy of
 * the run, or nullopt when there is none. Reading and listing go to the run store, and following
 * events hands a RunEventStream to the response. The handlers share one RunRouteContext, reached
 * by pointer.
 */
#include "service/run_routes.hpp"

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "decisions/readiness.hpp"
#include "decisions/run_fork.hpp"
#include "engine/deliberation_template.hpp"
#include "engine/orchestrator.hpp"
#include "engine/output_contract.hpp"
#include "engine/template_rules.hpp"
#include "providers/assignment_records.hpp"
#include "engine/assignment_resolution.hpp"
#include "providers/provider_map.hpp"
#include "service/api_error.hpp"
#include "service/application.hpp"
#include "service/boundary.hpp"
#include "service/high_risk_errors.hpp"
#include "risk/high_risk_service.hpp"
#include "service/http_json.hpp"
#include "service/idempotency.hpp"
#include "service/request_params.hpp"
#include "service/run_event_stream.hpp"
#include "store/run_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <charconv>

namespace veltrin::service {

namespace {

using engine::RunRecord;
using RunAction = std::function<boost::asio::awaitable<std::optional<RunRecord>>()>;

constexpr const char* RUN_NOT_FOUND = "运行记录不存在";

const FieldPath BODY{std::string("body")};

template <class Record>
Record read_body(const Request& request) {
  return read_record<Record>(parse_json_body(request), BODY);
}

std::optional<std::string> idempotency_key(const Request& request) {
  const auto key = request.header("Idempotency-Key");
  if (!key) return std::nullopt;
  return std::string(*key);
}

std::string run_id_of(const Request& request) { return std::string(request.path_param("run_id").value_or("")); }

// Copies the record, so the answer is made from a snapshot that later changes to the shared run do
// not touch. Null becomes nullopt, the way an action says that there is no run.
std::optional<RunRecord> value_of(const std::shared_ptr<RunRecord>& run) {
  if (!run) return std::nullopt;
  return *run;
}

// A refusal of the engine that carries the user's text, answered with `status`.
template <class Work>
auto translating(int status, Work&& work) {
  // Covers only what work() throws while it runs. A coroutine's exceptions surface at its
  // co_await, outside this try, so wrap plain calls with it; resume_action, which awaits, has its
  // own try. HighRiskError keeps its own status and code, whatever `status` the caller chose.
  try {
    return work();
  } catch (const engine::RunRequestError& error) {
    throw HttpError(status, std::string(error.what()));
  } catch (const engine::AssignmentError& error) {
    throw HttpError(status, std::string(error.what()));
  } catch (const risk::HighRiskError& error) {
    throw ApiError(error.status(), error.code(), error.what());
  }
}

// A run under high-risk control takes only what its case allows; a refusal
// is written to the case's audit trail.
void assert_normal_action_allowed(RunRouteContext& context, const Request& request, const std::string& run_id,
                                  std::string_view action) {
  // A blank or absent header gives no actor and is no error at this point.
  std::optional<std::string> actor;
  if (const auto header = request.header("X-Veltrin-Actor"); header && !trim(*header).empty()) {
    actor = std::string(trim(*header));
  }
  high_risk_call([&] { context.high_risk.assert_normal_action_allowed(run_id, std::string(action), actor); });
}

// Runs an action and answers with the resulting run as JSON. The parameters are values because the
// coroutine frame must keep them alive across its suspensions; only the context is a pointer and
// has to outlive the request. `response` just gives the idempotent call a header set to write to.
// An exception from the action leaves through the co_await, so no answer is built.
boost::asio::awaitable<Response> answer_run_action(RunRouteContext* context, std::string scope,
                                                   std::optional<std::string> key, nlohmann::json payload,
                                                   RunAction action) {
  Response response = json_response(200, nlohmann::json::object());
  const RunRecord run = co_await execute_idempotent_run_action(context->store, std::move(scope), std::move(key),
                                                               std::move(payload), std::move(action), response.headers);
  // Streams woken by the action's events go first: the answer is written
  // from this copy, and a long run's text takes longer to make than every
  // delivery together.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // The run was saved a moment ago: its text is mostly kept from that save.
  Response answer = json_response(200, nlohmann::json::object());
  answer.body = context->runs.run_text(run);
  for (const auto& field : response.headers) {
    if (field.name != "Content-Type") answer.headers.set(field.name, field.value);
  }
  co_return answer;
}

// The request, actor and frozen inputs are taken by value: an asio awaitable does not start until
// it is awaited, and by then a reference could have outlived its object. An engine refusal is
// answered with 400 here, while resuming, discussing and forking use 409.
boost::asio::awaitable<std::optional<RunRecord>> start_action(RunRouteContext* context, engine::RunCreate request,
                                                              std::optional<std::string> actor,
                                                              std::optional<engine::Orchestrator::FrozenInputs> frozen) {
  co_return translating(400, [&] { return context->orchestrator.start(request, actor, frozen); });
}

// --- create, list, read -------------------------------------------------------

boost::asio::awaitable<Response> create_run(RunRouteContext* context, Request& request) {
  engine::RunCreate create = read_body<engine::RunCreate>(request);

  // An empty project id or an empty source list counts as not given, so a client that still sends
  // the fields blank is not refused with 410.
  const bool project_fields = (create.project_id && !create.project_id->empty()) ||
                              (create.source_ids && !create.source_ids->empty());
  if (project_fields && !legacy_workspace_enabled()) {
    throw HttpError(410, "新建审议已不再接受资料空间字段；历史 Run 和不可变快照仍可读取。");
  }
  const engine::DeliberationTemplate& deliberation = engine::lookup_template(create.template_id);
  const engine::OutputContractDefinition& contract = engine::lookup_output_contract(create.output_contract);
  // The question alone can demand high-risk control, and so can the template and contract
  // together. The request is refused rather than switched to high risk, so the client has to opt
  // in itself.
  if (!create.high_risk && (decisions::question_requires_high_risk_control(create.question) ||
                            engine::requires_high_risk_control(deliberation, contract))) {
    throw ApiError(409, "HIGH_RISK_CONTROL_REQUIRED",
                   "此问题、模板或输出契约必须启用高风险决策支持，不能通过普通流程或准备度覆盖继续。");
  }
  if (deliberation.requires_high_risk && create.output_contract != deliberation.default_output_contract) {
    throw ApiError(409, "TEMPLATE_OUTPUT_CONTRACT_REQUIRED",
                   deliberation.name + "必须使用对应的输出契约，不能通过普通契约继续。");
  }
  // Three cases: an assignment_config in the request is used as it is and skips the provider
  // check; without one, use_saved_assignments copies in the shared configuration; otherwise the
  // single provider must exist and a model must be known. Model "" with an empty default_model
  // gets 400, while model "" with a default of "m1" passes. Since the shared configuration is
  // copied, a later change of it does not alter this request.
  if (create.use_saved_assignments && !create.assignment_config) {
    create.assignment_config = context->assignments;
  } else if (!create.assignment_config) {
    const providers::ProviderProfile* provider = context->providers.find(create.provider_id);
    if (provider == nullptr) throw HttpError(404, "Provider 不存在");
    if (create.model.value_or("").empty() && provider->default_model.empty()) {
      throw HttpError(400, "请先在 Provider 设置中填写默认模型");
    }
  }
  std::optional<std::string> actor;
  if (create.high_risk) actor = require_actor(request.header("X-Veltrin-Actor"));
  if (create.high_risk && create.auto_summarize) {
    throw ApiError(400, "HIGH_RISK_AUTO_SUMMARY_FORBIDDEN", "高风险模式不能开启自动总结。");
  }

  // Built after the assignments were filled in, so the payload is made from the request as it will
  // be started. The actor is added beside it, as JSON null for a run without high-risk control.
  nlohmann::json payload = engine::to_json(create);
  payload["actor_id"] = actor ? nlohmann::json(*actor) : nlohmann::json();
  // This lambda is no coroutine itself: it copies its captures into the parameters of
  // start_action, whose frame owns them. A coroutine lambda would read its captures through the
  // lambda object, which may be gone when the work resumes. The other RunActions in these handlers
  // have the same form.
  RunAction action = [context, create, actor] { return start_action(context, create, actor, std::nullopt); };
  co_return co_await answer_run_action(context, "runs:create", idempotency_key(request), std::move(payload),
                                       std::move(action));
}

boost::asio::awaitable<Response> list_runs(RunRouteContext* context, Request& request) {
  QueryParams query(request);
  const std::optional<bool> summary = query.boolean("summary");
  const long long limit = query.integer_or("limit", 50, 1, 200);
  const long long offset = query.integer_or("offset", 0, 0);
  const std::optional<std::string> text = query.text("q", 1000);
  std::optional<std::string> status = query.text("status");
  if (status && !parse_enum<engine::RunStatus>(*status)) query.reject("status", "应为运行状态之一", "enum");
  // Every failing field is reported in one answer.
  query.finish();

  const store::RunListingAnswer page = context->runs.list_run_items(
      {.limit = limit, .offset = offset, .include_total = true, .search = text.value_or(""), .status = status},
      summary.value_or(false) ? store::RunItemForm::summary : store::RunItemForm::full);
  // The items are a compact JSON array already, shared with the listing
  // cache; the answer is sent around it, in the key order a JSON object of
  // these four keys is written in.
  static const auto HEAD = std::make_shared<const std::string>("{\"items\":");
  // For limit 50, offset 0 and total 3 the last piece reads ,"limit":50,"offset":0,"total":3} and
  // closes the object that HEAD opened. HEAD is shared between responses and must stay unchanged.
  Response response;
  response.status = 200;
  response.shared_body = {HEAD, page.items,
                          std::make_shared<const std::string>(
                              ",\"limit\":" + std::to_string(limit) + ",\"offset\":" + std::to_string(offset) +
                              ",\"total\":" + std::to_string(page.total) + "}")};
  response.headers.set("Content-Type", "application/json");
  co_return response;
}

boost::asio::awaitable<Response> get_run(RunRouteContext* context, Request& request) {
  const auto run = context->runs.get_run(run_id_of(request));
  if (!run) throw HttpError(404, RUN_NOT_FOUND);
  co_return json_response(200, engine::to_json(*run));
}

// --- the live event stream ----------------------------------------------------

long long header_cursor(const Request& request) {
  // A blank header means 0, like an absent one. from_chars must use up the whole text, so "12x" is
  // refused with 400 instead of being read as 12.
  const auto header = request.header("Last-Event-ID");
  if (!header || trim(*header).empty()) return 0;
  const std::string_view text = trim(*header);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw HttpError(400, "Last-Event-ID 必须是非负整数");
  }
  return value;
}

boost::asio::awaitable<Response> follow_events(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  QueryParams query(request);
  const long long from_query = query.integer_or("last_event_id", 0);
  query.finish();
  // A live run's row was written by this process, and a save refuses a
  // record that would not read back: only other runs are read (and parsed) to
  // tell a missing or damaged row.
  if (!context->orchestrator.is_live(run_id) && !context->runs.get_run(run_id)) throw HttpError(404, RUN_NOT_FOUND);
  // The larger cursor wins. A browser's EventSource reconnects to the same URL, whose
  // last_event_id stays as it was, and reports its progress in the header: with 12 in the URL and
  // 40 in the header the stream goes on after 40. With both absent the cursor is 0.
  const long long cursor = std::max({0LL, from_query, header_cursor(request)});
  // The slot is taken after the checks that throw, because the destructor of RunEventStream is
  // what gives it back. A new check that can throw belongs above this line, or a refusal would
  // leave the slot taken.
  if (!context->runs.try_open_event_stream(run_id)) {
    throw HttpError(429, "当前审议的实时连接过多，请关闭多余页面后重试");
  }
  Response response;
  response.stream = std::make_shared<RunEventStream>(context->runs, run_id, cursor);
  response.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  response.headers.set("Cache-Control", "no-cache, no-store");
  response.headers.set("Connection", "keep-alive");
  // Asks an nginx proxy in front not to buffer the response, which would hold events back.
  response.headers.set("X-Accel-Buffering", "no");
  co_return response;
}

// --- control ------------------------------------------------------------------

std::string scope_of(const std::string& run_id, std::string_view action) {
  // Run r1 and "cancel" give "runs:r1:cancel", so the same key sent for another run or another
  // action falls in a different scope.
  return "runs:" + run_id + ":" + std::string(action);
}

boost::asio::awaitable<std::optional<RunRecord>> cancel_action(RunRouteContext* context, std::string run_id) {
  co_return value_of(co_await context->orchestrator.cancel(std::move(run_id)));
}

boost::asio::awaitable<std::optional<RunRecord>> retry_action(RunRouteContext* context, std::string run_id) {
  co_return value_of(co_await context->orchestrator.retry_turn(std::move(run_id)));
}

boost::asio::awaitable<std::optional<RunRecord>> resume_action(RunRouteContext* context, std::string run_id,
                                                               engine::RunLimits limits) {
  std::shared_ptr<RunRecord> run;
  try {
    run = co_await context->orchestrator.resume_with_limits(std::move(run_id), limits);
  } catch (const engine::RunRequestError& error) {
    throw HttpError(409, std::string(error.what()));
  }
  co_return value_of(run);
}

boost::asio::awaitable<std::optional<RunRecord>> discussion_action(RunRouteContext* context, std::string run_id,
                                                                   engine::DiscussionAction action, bool interject) {
  // Both calls are plain ones, not awaited, so translating() sees their exceptions.
  co_return value_of(translating(409, [&] {
    return interject ? context->orchestrator.interject(run_id, action) : context->orchestrator.advance(run_id, action);
  }));
}

// The control handlers share this order: the high-risk gate, then the body if there is one, then
// the action under its own scope. A refusal by the gate thus comes before the key is used. The
// payload is empty here, since the scope already names the run and the action.
boost::asio::awaitable<Response> cancel_run(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  assert_normal_action_allowed(*context, request, run_id, "cancel");
  RunAction action = [context, run_id] { return cancel_action(context, run_id); };
  co_return co_await answer_run_action(context, scope_of(run_id, "cancel"), idempotency_key(request),
                                       nlohmann::json::object(), std::move(action));
}

boost::asio::awaitable<Response> retry_run_turn(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  assert_normal_action_allowed(*context, request, run_id, "retry-turn");
  RunAction action = [context, run_id] { return retry_action(context, run_id); };
  co_return co_await answer_run_action(context, scope_of(run_id, "retry-turn"), idempotency_key(request),
                                       nlohmann::json::object(), std::move(action));
}

boost::asio::awaitable<Response> resume_run(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  assert_normal_action_allowed(*context, request, run_id, "resume");
  const engine::RunLimits limits = read_body<engine::RunLimits>(request);
  RunAction action = [context, run_id, limits] { return resume_action(context, run_id, limits); };
  co_return co_await answer_run_action(context, scope_of(run_id, "resume"), idempotency_key(request),
                                       engine::to_json(limits), std::move(action));
}

boost::asio::awaitable<Response> discuss(RunRouteContext* context, Request& request, bool interject) {
  const std::string run_id = run_id_of(request);
  // The name goes to the gate and into the scope, which keeps an advance and an interjection sent
  // with one key apart.
  const char* name = interject ? "interject" : "advance";
  assert_normal_action_allowed(*context, request, run_id, name);
  const engine::DiscussionAction body = read_body<engine::DiscussionAction>(request);
  RunAction action = [context, run_id, body, interject] { return discussion_action(context, run_id, body, interject); };
  co_return co_await answer_run_action(context, scope_of(run_id, name), idempotency_key(request),
                                       engine::to_json(body), std::move(action));
}

boost::asio::awaitable<std::optional<RunRecord>> summarize_action(RunRouteContext* context, std::string run_id) {
  co_return value_of(context->orchestrator.summarize(run_id));
}

boost::asio::awaitable<Response> summarize_run(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  assert_normal_action_allowed(*context, request, run_id, "summarize");
  RunAction action = [context, run_id] { return summarize_action(context, run_id); };
  co_return co_await answer_run_action(context, scope_of(run_id, "summarize"), idempotency_key(request),
                                       nlohmann::json::object(), std::move(action));
}

boost::asio::awaitable<std::optional<RunRecord>> fork_action(RunRouteContext* context, std::string parent_id,
                                                             decisions::RunForkCreate fork,
                                                             std::optional<std::string> actor) {
  // Read again: the parent may have changed or gone while the key was claimed.
  const auto parent = context->runs.get_run(parent_id);
  if (!parent) co_return std::nullopt;
  co_return translating(409, [&] { return context->orchestrator.fork(*parent, fork, actor); });
}

// A fork needs no high-risk gate: a fork of a high-risk run is a new
// high-risk run with its own case.
boost::asio::awaitable<Response> fork_run(RunRouteContext* context, Request& request) {
  const std::string run_id = path_id(request, "run_id", RUN_ID_PATTERN);
  const auto fork = read_body<decisions::RunForkCreate>(request);
  // This read serves the 404 and the question whether an actor is needed; the fork itself uses the
  // copy that fork_action reads.
  const auto parent = context->runs.get_run(run_id);
  if (!parent) throw HttpError(404, RUN_NOT_FOUND);
  // The fork of a high-risk run is a new high-risk run: its actor is checked
  // as at creation, since the new case is recorded as that actor's.
  std::optional<std::string> actor;
  if (context->orchestrator.fork_is_high_risk(*parent)) actor = require_actor(request.header("X-Veltrin-Actor"));
  RunAction action = [context, run_id, fork, actor] { return fork_action(context, run_id, fork, actor); };
  co_return co_await answer_run_action(context, scope_of(run_id, "fork"), idempotency_key(request),
                                       decisions::to_json(fork), std::move(action));
}

// The inner pair of a string and a value makes nlohmann build an object, {"source_run_id": "r1"},
// not an array. The id is enough, since the rest of the request is derived from that run and not
// from the client.
nlohmann::json rerun_payload(const std::string& run_id) { return {{"source_run_id", run_id}}; }

boost::asio::awaitable<Response> rerun(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  assert_normal_action_allowed(*context, request, run_id, "rerun");
  const auto source = context->runs.get_run(run_id);
  if (!source) throw HttpError(404, RUN_NOT_FOUND);

  // Rebuilds a creation request from the stored run. It goes to start_action without passing
  // through create_run, so project_id and source_ids are handed on even where create_run would
  // answer 410. Fields not set below keep the defaults of RunCreate.
  engine::RunCreate create;
  create.question = source->question;
  create.mode = source->mode;
  create.workflow_strategy = source->workflow_strategy;
  create.provider_id = source->provider_id;
  create.model = source->model;
  create.limits = source->limits;
  create.project_id = source->project_id;
  create.template_id = source->template_id;
  create.output_contract = source->output_contract;
  create.include_project_history = true;
  // A config is built only from a full set, four seats and a finalizer. With three seats, or no
  // finalizer, assignment_config stays unset and the request carries just provider_id and model.
  if (source->seat_assignments.size() == 4 && source->finalizer_assignment) {
    providers::AgentAssignmentsConfig config;
    config.schema_version = source->assignment_schema_version;
    // Turns a resolved assignment back into the form a request carries. A field added to
    // AgentModelAssignment has to be copied here too, or a rerun falls back to its default.
    const auto unresolve = [](const providers::ResolvedAgentAssignment& resolved) {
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
    };
    // Drops whatever seats a default config starts with, so that only the copied ones remain, in
    // their stored order.
    config.seats.clear();
    for (const auto& seat : source->seat_assignments) config.seats.push_back(unresolve(seat));
    config.finalizer = unresolve(*source->finalizer_assignment);
    create.assignment_config = std::move(config);
  }
  std::vector<std::string> source_ids;
  // contains() is false for a snapshot that is no object, so such a snapshot and one without a
  // string id add nothing to source_ids. They are still passed on in `frozen`, which takes the
  // whole list.
  for (const JsonValue& snapshot : source->source_snapshots) {
    if (snapshot->contains("id") && (*snapshot)["id"].is_string()) source_ids.push_back((*snapshot)["id"]);
  }
  create.source_ids = source_ids;
  engine::Orchestrator::FrozenInputs frozen{source->source_snapshots, source->project_name, source->project_context};

  RunAction action = [context, create, frozen] { return start_action(context, create, std::nullopt, frozen); };
  // Built outside the co_await: g++ 12 cannot keep an initializer list alive across it.
  nlohmann::json payload = rerun_payload(run_id);
  co_return co_await answer_run_action(context, scope_of(run_id, "rerun"), idempotency_key(request),
                                       std::move(payload), std::move(action));
}

boost::asio::awaitable<Response> delete_run(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  assert_normal_action_allowed(*context, request, run_id, "delete");
  // Deletion does not go through answer_run_action: there is no run left to answer with, and an
  // Idempotency-Key is not looked at.
  if (!co_await context->orchestrator.delete_run(run_id)) throw HttpError(404, RUN_NOT_FOUND);
  co_return json_response(200, {{"deleted", true}});
}

}  // namespace

void add_run_routes(Application& app, RunRouteContext& context) {
  // The lambdas below keep this pointer for as long as the router holds them. The handlers are
  // coroutines that take the Request by reference and start only when awaited, so the caller must
  // keep it alive until they finish. The name in {run_id} must match what run_id_of and path_id
  // ask for, otherwise the id comes out empty.
  RunRouteContext* c = &context;
  Router& router = app.router();
  router.add("POST", "/api/runs", [c](Request& r) { return create_run(c, r); });
  router.add("GET", "/api/runs", [c](Request& r) { return list_runs(c, r); });
  router.add("GET", "/api/runs/{run_id}", [c](Request& r) { return get_run(c, r); });
  router.add("DELETE", "/api/runs/{run_id}", [c](Request& r) { return delete_run(c, r); });
  router.add("GET", "/api/runs/{run_id}/events", [c](Request& r) { return follow_events(c, r); });
  router.add("POST", "/api/runs/{run_id}/cancel", [c](Request& r) { return cancel_run(c, r); });
  router.add("POST", "/api/runs/{run_id}/advance", [c](Request& r) { return discuss(c, r, false); });
  router.add("POST", "/api/runs/{run_id}/interject", [c](Request& r) { return discuss(c, r, true); });
  router.add("POST", "/api/runs/{run_id}/retry-turn", [c](Request& r) { return retry_run_turn(c, r); });
  router.add("POST", "/api/runs/{run_id}/resume", [c](Request& r) { return resume_run(c, r); });
  router.add("POST", "/api/runs/{run_id}/fork", [c](Request& r) { return fork_run(c, r); });
  router.add("POST", "/api/runs/{run_id}/summarize", [c](Request& r) { return summarize_run(c, r); });
  router.add("POST", "/api/runs/{run_id}/rerun", [c](Request& r) { return rerun(c, r); });
}

}  // namespace veltrin::service
