/*
 * Serves the decision-memory routes: each handler checks the path and body, then reads from the
 * memory store or changes it. Changes are packed into a `work` function and go through `changed`,
 * which runs them under the request's Idempotency-Key by way of `perform` and `memory_call`.
 * Checks made in a handler before `changed` therefore run on a replay too, while those inside
 * `work` run only when the action does. The handlers share one route context, passed as a pointer.
 */
#include "service/memory_routes.hpp"

#include "common/compact_json.hpp"
#include "common/json_reader.hpp"
#include "decisions/decision_store.hpp"
#include "decisions/memory_store.hpp"
#include "engine/run_record.hpp"
#include "service/api_error.hpp"
#include "service/application.hpp"
#include "service/http_json.hpp"
#include "service/idempotency.hpp"
#include "service/request_params.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

using decisions::MemoryStore;

constexpr const char* RUN_NOT_FOUND = "运行记录不存在";

const FieldPath BODY{std::string("body")};

std::string run_id_of(const Request& request) { return path_id(request, "run_id", RUN_ID_PATTERN); }

// Handlers call this before they touch the memory store, so an unknown run ends in a 404 and
// claims no idempotency key.
void require_run(MemoryRouteContext* context, const std::string& run_id) {
  if (!decisions::DecisionStore(context->store).run_exists(run_id)) throw HttpError(404, RUN_NOT_FOUND);
}

// An absent header gives nullopt, an empty one an empty string; the wrapper runs the action
// without a claim for both.
std::optional<std::string> idempotency_key(const Request& request) {
  const auto key = request.header(IDEMPOTENCY_KEY_HEADER);
  if (!key) return std::nullopt;
  return std::string(*key);
}

template <class T>
nlohmann::json list_of(const std::vector<T>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const T& item : items) list.push_back(decisions::to_json(item));
  return list;
}

// This pair is the codec for stored responses. The codec holds plain function pointers, hence
// named functions; what json_text writes, json_from_text must be able to read back on a replay.
std::string json_text(const nlohmann::json& value) { return compact_json(value); }
nlohmann::json json_from_text(const std::string& text) { return nlohmann::json::parse(text); }

// The store works without waiting; a refusal that is the user's doing is a
// 409 with the store's message.
template <class Work>
nlohmann::json memory_call(Work&& work) {
  // Only MemoryStoreError is turned into a 409. An HttpError thrown by the work, such as the 404
  // in `propose`, passes through with its own status.
  try {
    return work();
  } catch (const decisions::MemoryStoreError& error) {
    throw HttpError(409, std::string(error.what()));
  }
}

// Takes `work` by value because an awaitable starts only when awaited: the copy lives in this
// coroutine's frame, whatever becomes of the caller's function object.
boost::asio::awaitable<std::optional<nlohmann::json>> perform(std::function<nlohmann::json()> work) {
  co_return memory_call(work);
}

// A state change under the request's Idempotency-Key: a replay answers the
// first response.
boost::asio::awaitable<Response> changed(MemoryRouteContext* context, std::string scope, const Request& request,
                                         nlohmann::json fingerprint, std::function<nlohmann::json()> work) {
  // The wrapper writes to these headers during the await, so they live in this frame, which
  // outlasts it. They are copied over afterwards because json_response builds a new response;
  // without a key there is nothing to copy. When the work throws, the copy is skipped and the
  // wrapper has already released the key, so the same key can be tried again.
  Headers headers;
  IdempotentAction<nlohmann::json> action = [work] { return perform(work); };
  const nlohmann::json result = co_await execute_idempotent_model_action<nlohmann::json>(
      context->store, std::move(scope), idempotency_key(request), fingerprint, std::move(action), headers,
      IdempotentRecordCodec<nlohmann::json>{json_text, json_from_text});
  Response response = json_response(200, result);
  for (const auto& field : headers) response.headers.set(field.name, field.value);
  co_return response;
}

// --- a run's proposals and snapshot ---------------------------------------------

nlohmann::json propose(MemoryRouteContext* context, const std::string& run_id) {
  // Read again inside the action: the run may have changed while the request waited.
  const std::optional<engine::RunRecord> run = context->runs.get_run(run_id);
  // The handler has already checked that the run exists, but the action reads the record for
  // itself and so judges existence and status on one reading. The order of the checks decides the
  // answer: a missing run is a 404, an unfinished one a 409, and only a completed run is asked for
  // its brief.
  if (!run) throw HttpError(404, RUN_NOT_FOUND);
  if (run->status != engine::RunStatus::completed) {
    throw HttpError(409, "Run 完成并生成结构化简报后才能提出长期记忆");
  }
  const auto brief = decisions::DecisionStore(context->store).get_decision_brief(run_id);
  if (!brief) throw HttpError(409, "当前 Run 没有结构化简报");
  MemoryStore& memory = context->memory;
  memory.create_memory_proposals(decisions::build_memory_proposals(*brief));
  // Answers with the run's list as read back from the store, not just with what this call built.
  return list_of(memory.list_memory_proposals(run_id));
}

boost::asio::awaitable<Response> create_proposals(MemoryRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  std::function<nlohmann::json()> work = [context, run_id] { return propose(context, run_id); };
  // The scope carries the run id, so one key used on two runs makes two separate claims. The
  // request has no input besides the path, so the fingerprint is a constant empty object.
  co_return co_await changed(context, "runs:" + run_id + ":memory-proposals", request, nlohmann::json::object(),
                             std::move(work));
}

boost::asio::awaitable<Response> list_proposals(MemoryRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  co_return json_response(200, list_of(context->memory.list_memory_proposals(run_id)));
}

boost::asio::awaitable<Response> get_snapshot(MemoryRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  nlohmann::json body = {{"run_id", run_id},
                         {"items", list_of(context->memory.get_run_memory_snapshot(run_id))}};
  co_return json_response(200, body);
}

// --- the library ----------------------------------------------------------------

boost::asio::awaitable<Response> list_memories(MemoryRouteContext* context, Request&) {
  // The store supplies the listing as finished JSON text, which is sent as it is instead of being
  // parsed and written again.
  co_return text_response(200, context->memory.list_memories_text(), "application/json");
}

// Runs outside `changed`, so an Idempotency-Key on a preview has no effect.
boost::asio::awaitable<Response> preview(MemoryRouteContext* context, Request& request) {
  const auto body = read_record<decisions::MemoryPreviewRequest>(parse_json_body(request), BODY);
  co_return json_response(200, decisions::to_json(context->memory.preview_memories(body.selected_memory_ids)));
}

// The decision is part of the fingerprint: repeating a key with the same decision replays the
// first answer, with another decision it is refused. The body is read before the key is claimed,
// so a malformed one leaves no claim behind.
boost::asio::awaitable<Response> approve(MemoryRouteContext* context, Request& request) {
  const std::string proposal_id = path_id(request, "proposal_id", MEMORY_ID_PATTERN);
  const auto decision = read_record<decisions::MemoryProposalDecision>(parse_json_body(request), BODY);
  std::function<nlohmann::json()> work = [context, proposal_id, decision] {
    return decisions::to_json(context->memory.approve_memory_proposal(proposal_id, decision));
  };
  co_return co_await changed(context, "memory:proposals:" + proposal_id + ":approve", request,
                             decisions::to_json(decision), std::move(work));
}

boost::asio::awaitable<Response> reject(MemoryRouteContext* context, Request& request) {
  const std::string proposal_id = path_id(request, "proposal_id", MEMORY_ID_PATTERN);
  std::function<nlohmann::json()> work = [context, proposal_id] {
    return decisions::to_json(context->memory.reject_memory_proposal(proposal_id));
  };
  co_return co_await changed(context, "memory:proposals:" + proposal_id + ":reject", request,
                             nlohmann::json::object(), std::move(work));
}

// The path's verb and the action it appends.
decisions::MemoryActionType action_of(const Request& request) {
  const std::string_view segment = request.path_param("action").value_or("");
  // The path uses the imperative and the stored action the resulting state, so "disable" becomes
  // `disabled`. Any other segment is reported as a validation error at path.action.
  if (segment == "disable") return decisions::MemoryActionType::disabled;
  if (segment == "enable") return decisions::MemoryActionType::enabled;
  if (segment == "delete") return decisions::MemoryActionType::deleted;
  throw ValidationError(FieldPath{std::string("path"), std::string("action")},
                        "应为以下取值之一：'disable', 'enable', 'delete'", "enum");
}

boost::asio::awaitable<Response> act(MemoryRouteContext* context, Request& request) {
  const std::string memory_id = path_id(request, "memory_id", MEMORY_ID_PATTERN);
  const decisions::MemoryActionType action = action_of(request);
  std::function<nlohmann::json()> work = [context, memory_id, action] {
    return decisions::to_json(context->memory.set_memory_action(memory_id, action));
  };
  // action_of has already refused other words, so the verb is one of three. It is part of the
  // scope, which lets one key serve both "disable" and "enable" on the same memory without a
  // clash.
  const std::string verb(request.path_param("action").value_or(""));
  co_return co_await changed(context, "memory:" + memory_id + ":" + verb, request, nlohmann::json::object(),
                             std::move(work));
}

}  // namespace

void add_memory_routes(Application& app, MemoryRouteContext& context) {
  // The lambdas copy this pointer, so they stay usable after the function returns for as long as
  // the context itself lives.
  MemoryRouteContext* c = &context;
  Router& router = app.router();
  router.add("POST", "/api/runs/{run_id}/memory-proposals", [c](Request& r) { return create_proposals(c, r); });
  router.add("GET", "/api/runs/{run_id}/memory-proposals", [c](Request& r) { return list_proposals(c, r); });
  router.add("GET", "/api/runs/{run_id}/memory-snapshot", [c](Request& r) { return get_snapshot(c, r); });
  router.add("GET", "/api/memory", [c](Request& r) { return list_memories(c, r); });
  router.add("POST", "/api/memory/preview", [c](Request& r) { return preview(c, r); });
  router.add("POST", "/api/memory/proposals/{proposal_id}/approve", [c](Request& r) { return approve(c, r); });
  router.add("POST", "/api/memory/proposals/{proposal_id}/reject", [c](Request& r) { return reject(c, r); });
  router.add("POST", "/api/memory/{memory_id}/{action}", [c](Request& r) { return act(c, r); });
}

}  // namespace veltrin::service
