/*
 * Puts the high-risk service behind HTTP. A mutating handler reads the path, actor and input, then
 * packs the service call into one closure and the answer for a repeated request into another, and
 * hands both to answer with a scope, the client's key and a fingerprint. That function runs them
 * through the idempotency wrapper and renders the resulting record as a 200. Reads skip that path
 * and call the service directly. Reviewer handlers authorize the credential before they read the
 * body, while transition and cancel may also stop the orchestrator's work once the service has
 * answered.
 */
#include "service/high_risk_routes.hpp"

#include <nlohmann/json.hpp>

#include "common/hashing.hpp"
#include "common/json_record_reader.hpp"
#include "engine/orchestrator.hpp"
#include "risk/high_risk_policy.hpp"
#include "risk/high_risk_service.hpp"
#include "service/api_error.hpp"
#include "service/application.hpp"
#include "service/boundary.hpp"
#include "service/high_risk_errors.hpp"
#include "service/http_json.hpp"
#include "service/idempotency.hpp"
#include "service/request_params.hpp"
#include "store/run_store.hpp"

namespace veltrin::service {

namespace {

using risk::HighRiskRun;
using Ctx = HighRiskRouteContext;

// Starting path handed to read_record, the same "body" root that parse_json_body puts on its own
// errors.
const FieldPath BODY{std::string("body")};

// Parsing comes first, so an empty, malformed or too deeply nested body is refused before any
// field of the record is looked at.
template <class Record>
Record read_body(const Request& request) {
  return read_record<Record>(parse_json_body(request), BODY);
}

// The empty fallback only satisfies the optional: the routes whose handlers call this declare
// {run_id} in their path.
std::string run_id_of(const Request& request) { return std::string(request.path_param("run_id").value_or("")); }

std::string actor_of(const Request& request) { return require_actor(request.header("X-Veltrin-Actor")); }

// Returns an owned string because the key is moved on into a coroutine. Without the header the
// result is nullopt, which lets the wrapper tell "no key" from a key; the value itself is not
// checked here.
std::optional<std::string> idempotency_key(const Request& request) {
  const auto key = request.header(IDEMPOTENCY_KEY_HEADER);
  if (!key) return std::nullopt;
  return std::string(*key);
}

// Names one action on one run: scope("r1", "facts") gives "high-risk:r1:facts". Handlers that act
// on a part of the case put its id or domain into the tail, so that each part has a scope of its
// own.
std::string scope(const std::string& run_id, const std::string& tail) { return "high-risk:" + run_id + ":" + tail; }

// Record codecs for the idempotency store.
template <class T>
std::string record_text(const T& value) {
  return compact_json(risk::to_json(value));
}

// Inverse of record_text, so a change to a record's to_json must stay readable here, also for
// texts that were stored earlier. Text that is not JSON makes parse throw a nlohmann exception,
// not a ValidationError.
template <class T>
T record_from_text(const std::string& text) {
  return read_record<T>(nlohmann::json::parse(text));
}

template <class T>
IdempotentRecordCodec<T> codec() {
  return {record_text<T>, record_from_text<T>};
}

// The service works without suspending; these turn its answers into the
// awaitables the idempotency wrapper expects.
template <class T>
boost::asio::awaitable<std::optional<T>> perform(std::function<T()> work) {
  // The work runs when the awaitable is awaited, not when perform is called. A HighRiskError
  // becomes an ApiError at this point, inside the action, so the idempotency wrapper sees the same
  // failure that the client will get.
  co_return high_risk_call(work);
}

template <class T>
boost::asio::awaitable<T> resolve(std::function<T()> work) {
  // The same translation for replays: a lookup that the service refuses is answered with the
  // service's own status and code, not as an unexpected failure.
  co_return high_risk_call(work);
}

// Common path of the mutating handlers. The arguments are taken by value so that the coroutine
// owns them across suspension; context is a plain pointer and relies on the context outliving the
// application. work produces a new record, while on_replay turns a cached one into the record to
// send.
template <class T>
boost::asio::awaitable<Response> answer(Ctx* context, std::string scope_name, std::optional<std::string> key,
                                        nlohmann::json fingerprint, std::function<T()> work,
                                        std::function<T(T)> on_replay) {
  // Filled in by the wrapper through a reference, so it has to live in this frame until the await
  // is over. The fields are copied onto the response afterwards, because the response does not
  // exist before the result does.
  Headers headers;
  IdempotentAction<T> action = [work] { return perform<T>(work); };
  // Keeps a replay from simply echoing the stored snapshot: the cached record passes through
  // on_replay, which in most handlers reads the current record again. Both captures are copies,
  // since the closure is called later from inside the wrapper.
  CachedResponseResolver<T> resolver = [on_replay](T cached) {
    std::function<T()> replayed = [on_replay, cached] { return on_replay(cached); };
    return resolve<T>(std::move(replayed));
  };
  const T result =
      co_await execute_idempotent_model_action<T>(context->store, std::move(scope_name), std::move(key), fingerprint,
                                                  std::move(action), headers, codec<T>(), std::move(resolver));
  // A fresh result and a replayed one both get 200, creation included.
  Response response = json_response(200, risk::to_json(result));
  for (const auto& field : headers) response.headers.set(field.name, field.value);
  co_return response;
}

// Stops model work on a run whose case can no longer go on.
boost::asio::awaitable<void> stop_run(Ctx* context, std::string run_id) {
  co_await context->orchestrator.cancel(std::move(run_id));
}

// --- create and reads --------------------------------------------------------

boost::asio::awaitable<Response> create_case(Ctx* context, Request& request) {
  // The actor is required before the body is parsed, so a request without an acceptable actor is
  // refused whatever its body holds.
  const std::string actor = actor_of(request);
  const risk::HighRiskCreate body = read_body<risk::HighRiskCreate>(request);
  const std::optional<engine::RunRecord> run = context->runs.get_run(body.run_id);
  if (!run) throw ApiError(404, "RESOURCE_NOT_FOUND", "必须先创建对应的 Veltrin 运行。");
  const std::shared_ptr<engine::BackgroundTask> task = context->orchestrator.task_of(body.run_id);
  // A case may only be attached to a run on which no model work has begun. The status alone does
  // not settle that, so usage, discussion turns, liveness and the background task are checked as
  // well: a queued run with model_calls at 1 is refused with 409. A null task or a finished one
  // passes. Automatic summarizing must be off too.
  const bool untouched = run->status == engine::RunStatus::queued && run->usage.model_calls == 0 &&
                         run->discussion_turns.empty() && !run->auto_summarize &&
                         !context->orchestrator.is_live(body.run_id) && !(task && !task->finished());
  if (!untouched) {
    throw ApiError(409, "HIGH_RISK_LINK_TOO_LATE", "高风险控制必须在任何模型调用开始前启用，且不能开启自动总结。");
  }
  // The closures below keep this pointer and copies of everything else, so they do not depend on
  // the request or on this function's locals.
  risk::HighRiskService* service = &context->service;
  // Describes the request to the wrapper, which needs it to tell a true repeat from a key reused
  // for something else. The actor is part of it, so the same question from another actor is a
  // different request.
  nlohmann::json fingerprint = {{"actor_id", actor}, {"run_id", body.run_id}, {"question", body.question}};
  const std::string run_id = body.run_id;
  std::string scope_name = scope(run_id, "create");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, body, actor] { return service->create(body, actor); };
  // Ignores the cached run and reads it again. If facts were added after the first create, a
  // replay shows them.
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id](const HighRiskRun&) {
    return service->get(run_id);
  };
  co_return co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key), std::move(fingerprint),
                                         std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> get_case(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  // Capturing by reference is fine here: high_risk_call runs the lambda at once, with no
  // suspension in between, and the locals are still alive.
  co_return json_response(200, risk::to_json(high_risk_call([&] { return context->service.get(run_id); })));
}

boost::asio::awaitable<Response> list_audit(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  // Unlike the other reads, this passes the service's result on without risk::to_json, so
  // public_audit must keep returning something that converts to JSON by itself.
  co_return json_response(200, high_risk_call([&] { return context->service.public_audit(run_id); }));
}

boost::asio::awaitable<Response> get_approval(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string approval_id(request.path_param("approval_id").value_or(""));
  // Both ids go to the service, which can then look the approval up in the context of its run and
  // not by approval id alone.
  co_return json_response(
      200, risk::to_json(high_risk_call([&] { return context->service.get_approval(run_id, approval_id); })));
}

boost::asio::awaitable<Response> latest_approval(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  co_return json_response(200, risk::to_json(high_risk_call([&] { return context->service.latest_approval(run_id); })));
}

// --- facts, evidence and verification ----------------------------------------

boost::asio::awaitable<Response> replace_facts(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const risk::FactsUpdateRequest body = read_body<risk::FactsUpdateRequest>(request);
  risk::HighRiskService* service = &context->service;
  // The whole list of facts is in the fingerprint, so changing a single fact under the same key
  // makes it a different request.
  nlohmann::json fingerprint = {{"actor_id", actor}, {"facts", list_json(body.facts)}};
  std::string scope_name = scope(run_id, "facts");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, run_id, body, actor] {
    return service->replace_facts(run_id, body.facts, actor);
  };
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id](const HighRiskRun&) {
    return service->get(run_id);
  };
  co_return co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key), std::move(fingerprint),
                                         std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> add_evidence(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const risk::EvidenceCreateRequest body = read_body<risk::EvidenceCreateRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  // The actor comes from a header and is not part of the body's JSON. Without this line the same
  // evidence sent by two actors would have equal fingerprints.
  fingerprint["actor_id"] = actor;
  // The fact id comes from the body: evidence for fact "f1" of run "r1" uses
  // "high-risk:r1:evidence:f1", apart from the evidence for other facts.
  std::string scope_name = scope(run_id, "evidence:" + body.fact_id);
  std::optional<std::string> key = idempotency_key(request);
  std::function<risk::EvidenceRecord()> work = [service, run_id, body, actor] {
    return service->add_evidence(run_id, body, actor);
  };
  // The route carries no evidence id, so the cached record is needed to know which evidence the
  // first request created. The record itself is then read afresh.
  std::function<risk::EvidenceRecord(risk::EvidenceRecord)> replay = [service,
                                                                      run_id](const risk::EvidenceRecord& cached) {
    return service->get_evidence(run_id, cached.evidence_id);
  };
  co_return co_await answer<risk::EvidenceRecord>(context, std::move(scope_name), std::move(key),
                                                  std::move(fingerprint), std::move(work), std::move(replay));
}

// Reviewer routes check the credential, audited, before anything else happens.
std::string reviewer_key_checked(Ctx* context, const Request& request, const std::string& run_id,
                                 const std::string& actor, const char* action_type) {
  // Runs outside the idempotent action, so a replayed request has to present a valid credential as
  // well. A refusal leaves by exception; the secret is returned because the service call wants it
  // again. action_type tells the service which reviewer action is being attempted.
  std::string secret = require_reviewer_secret(request.header("X-Veltrin-Reviewer-Key"));
  high_risk_call([&] { context->service.authorize_reviewer_access(run_id, actor, secret, action_type); });
  return secret;
}

boost::asio::awaitable<Response> verify_evidence(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string evidence_id(request.path_param("evidence_id").value_or(""));
  const std::string actor = actor_of(request);
  // Placed ahead of read_body on purpose: a caller without the right credential is turned away
  // before learning whether the body was valid.
  const std::string secret = reviewer_key_checked(context, request, run_id, actor, "evidence_verification");
  const risk::EvidenceVerificationRequest body = read_body<risk::EvidenceVerificationRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  fingerprint["actor_id"] = actor;
  // The evidence id stands in the path, not in the body, so it has to be added for the fingerprint
  // to name the evidence being verified.
  fingerprint["evidence_id"] = evidence_id;
  std::string scope_name = scope(run_id, "evidence:" + evidence_id + ":verification");
  std::optional<std::string> key = idempotency_key(request);
  // The secret travels in the closure but is kept out of the fingerprint and the scope, which are
  // handed to the idempotency wrapper. Keep it that way when adding fields.
  std::function<risk::EvidenceVerificationRecord()> work = [service, run_id, evidence_id, body, actor, secret] {
    return service->verify_evidence(run_id, evidence_id, body, actor, secret);
  };
  // Uses the verification id from the cached record, since the path names only the evidence.
  std::function<risk::EvidenceVerificationRecord(risk::EvidenceVerificationRecord)> replay =
      [service, run_id](const risk::EvidenceVerificationRecord& cached) {
        return service->get_evidence_verification(run_id, cached.verification_id);
      };
  co_return co_await answer<risk::EvidenceVerificationRecord>(
      context, std::move(scope_name), std::move(key), std::move(fingerprint), std::move(work), std::move(replay));
}

// --- transition, review and approval -----------------------------------------

boost::asio::awaitable<Response> transition(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const risk::TransitionRequest body = read_body<risk::TransitionRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  fingerprint["actor_id"] = actor;
  // The requested transition is not in the scope, only in the fingerprint. Two different
  // transitions of one run therefore share "high-risk:r1:transition", and a client should send a
  // new key for each.
  std::string scope_name = scope(run_id, "transition");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, run_id, body, actor] {
    return service->transition(run_id, body, actor);
  };
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id](const HighRiskRun&) {
    return service->get(run_id);
  };
  Response response = co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key),
                                                   std::move(fingerprint), std::move(work), std::move(replay));
  // Reads the state as it is now, for replays as well as new transitions. find returns an
  // optional, so a case that is no longer there just skips the stop and does not turn a finished
  // answer into an error.
  const std::optional<HighRiskRun> now = service->find(run_id);
  if (now && (now->status == risk::HighRiskRunStatus::ACTION_BLOCKED ||
              now->status == risk::HighRiskRunStatus::PROFESSIONAL_ESCALATION_REQUIRED)) {
    // The response is already built but is held back until the cancellation has been awaited, so
    // the client hears of the block only after the stop was requested. If the cancellation throws,
    // that failure is sent instead.
    co_await stop_run(context, run_id);
  }
  co_return response;
}

boost::asio::awaitable<Response> prepare_review(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const risk::PrepareReviewRequest body = read_body<risk::PrepareReviewRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  fingerprint["actor_id"] = actor;
  // One scope per run, as the preparation concerns the case as a whole; the details of the request
  // count through the fingerprint.
  std::string scope_name = scope(run_id, "prepare-review");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, run_id, body, actor] {
    return service->prepare_review(run_id, body, actor);
  };
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id](const HighRiskRun&) {
    return service->get(run_id);
  };
  co_return co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key), std::move(fingerprint),
                                         std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> professional_review(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const std::string secret = reviewer_key_checked(context, request, run_id, actor, "professional_review");
  const risk::ProfessionalReviewRequest body = read_body<risk::ProfessionalReviewRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  fingerprint["actor_id"] = actor;
  // The domain keeps reviews of one run apart: for a domain "tax" the scope is
  // "high-risk:r1:professional-review:tax", and a review in another domain does not meet it even
  // under the same key.
  std::string scope_name = scope(run_id, "professional-review:" + body.domain);
  std::optional<std::string> key = idempotency_key(request);
  std::function<risk::ProfessionalReviewRecord()> work = [service, run_id, body, actor, secret] {
    return service->submit_professional_review(run_id, body, actor, secret);
  };
  // The review id is known only from the cached record; the path ends at the collection.
  std::function<risk::ProfessionalReviewRecord(risk::ProfessionalReviewRecord)> replay =
      [service, run_id](const risk::ProfessionalReviewRecord& cached) {
        return service->get_professional_review(run_id, cached.review_id);
      };
  co_return co_await answer<risk::ProfessionalReviewRecord>(context, std::move(scope_name), std::move(key),
                                                            std::move(fingerprint), std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> request_approval(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const risk::ApprovalRequest body = read_body<risk::ApprovalRequest>(request);
  risk::HighRiskService* service = &context->service;
  // The lifetime is part of the request's identity: asking for 30 minutes and then for 60 with the
  // same key gives two different fingerprints.
  nlohmann::json fingerprint = {{"actor_id", actor}, {"expires_in_minutes", body.expires_in_minutes}};
  const std::int64_t minutes = body.expires_in_minutes;
  std::string scope_name = scope(run_id, "approval-request");
  std::optional<std::string> key = idempotency_key(request);
  std::function<risk::ApprovalRecord()> work = [service, run_id, actor, minutes] {
    return service->request_approval(run_id, actor, minutes);
  };
  // Returns the approval that the first request created, in its present state. If it has been
  // decided or revoked since, the replay shows that.
  std::function<risk::ApprovalRecord(risk::ApprovalRecord)> replay = [service,
                                                                      run_id](const risk::ApprovalRecord& cached) {
    return service->get_approval(run_id, cached.approval_id);
  };
  co_return co_await answer<risk::ApprovalRecord>(context, std::move(scope_name), std::move(key),
                                                  std::move(fingerprint), std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> decide_approval(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string approval_id(request.path_param("approval_id").value_or(""));
  const std::string actor = actor_of(request);
  const std::string secret = reviewer_key_checked(context, request, run_id, actor, "approval_decision");
  const risk::ApprovalDecisionRequest body = read_body<risk::ApprovalDecisionRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  fingerprint["actor_id"] = actor;
  fingerprint["approval_id"] = approval_id;
  // Tied to one approval, as in "high-risk:r1:approval:a3:decision", so deciding and revoking the
  // same approval also have separate scopes.
  std::string scope_name = scope(run_id, "approval:" + approval_id + ":decision");
  std::optional<std::string> key = idempotency_key(request);
  std::function<risk::ApprovalRecord()> work = [service, run_id, approval_id, body, actor, secret] {
    return service->decide_approval(run_id, approval_id, body, actor, secret);
  };
  // A replayed decision is not a plain lookup. The service gets the body, actor, secret and cached
  // record and settles the answer itself, which is why this closure captures as much as work does.
  std::function<risk::ApprovalRecord(risk::ApprovalRecord)> replay = [service, run_id, approval_id, body, actor,
                                                                      secret](const risk::ApprovalRecord& cached) {
    return service->resolve_cached_approval_decision(run_id, approval_id, body, actor, secret, cached);
  };
  co_return co_await answer<risk::ApprovalRecord>(context, std::move(scope_name), std::move(key),
                                                  std::move(fingerprint), std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> revoke_approval(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string approval_id(request.path_param("approval_id").value_or(""));
  const std::string actor = actor_of(request);
  const risk::RevokeApprovalRequest body = read_body<risk::RevokeApprovalRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = {{"actor_id", actor}, {"approval_id", approval_id}, {"reason", body.reason}};
  const std::string reason = body.reason;
  std::string scope_name = scope(run_id, "approval:" + approval_id + ":revoke");
  std::optional<std::string> key = idempotency_key(request);
  std::function<risk::ApprovalRecord()> work = [service, run_id, approval_id, actor, reason] {
    return service->revoke_approval(run_id, approval_id, actor, reason);
  };
  // The path already names the approval, so the cached record is not needed to find it.
  std::function<risk::ApprovalRecord(risk::ApprovalRecord)> replay = [service, run_id,
                                                                      approval_id](const risk::ApprovalRecord&) {
    return service->get_approval(run_id, approval_id);
  };
  co_return co_await answer<risk::ApprovalRecord>(context, std::move(scope_name), std::move(key),
                                                  std::move(fingerprint), std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> complete(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  // This handler takes its input from the query string and reads no body. finish comes after the
  // last parameter has been read and before the check for a missing one, so whatever it refuses is
  // reported first.
  QueryParams query(request);
  const std::optional<std::string> approval_id = query.text("approval_id");
  query.finish();
  if (!approval_id) {
    // Located under "query", not "body", and rendered as a 422 like other validation failures.
    throw ValidationError(FieldPath{std::string("query"), std::string("approval_id")}, "缺少必填字段", "missing");
  }
  risk::HighRiskService* service = &context->service;
  // The approval id is in the fingerprint but not in the scope, so completing with another
  // approval under the same key counts as a changed request.
  nlohmann::json fingerprint = {{"actor_id", actor}, {"approval_id", *approval_id}};
  const std::string approval = *approval_id;
  std::string scope_name = scope(run_id, "complete");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, run_id, approval, actor] {
    return service->complete(run_id, approval, actor);
  };
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id](const HighRiskRun&) {
    return service->get(run_id);
  };
  co_return co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key), std::move(fingerprint),
                                         std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> override_risk(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  const std::string secret = reviewer_key_checked(context, request, run_id, actor, "risk_override");
  const risk::RiskOverrideRequest body = read_body<risk::RiskOverrideRequest>(request);
  risk::HighRiskService* service = &context->service;
  nlohmann::json fingerprint = risk::to_json(body);
  fingerprint["actor_id"] = actor;
  std::string scope_name = scope(run_id, "risk-override");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, run_id, body, actor, secret] {
    return service->override_risk(run_id, body, actor, secret);
  };
  // As with approval decisions, the service judges the repeat from the full request and the cached
  // run, not from the run id alone.
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id, body, actor, secret](const HighRiskRun& cached) {
    return service->resolve_cached_risk_override(run_id, body, actor, secret, cached);
  };
  co_return co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key), std::move(fingerprint),
                                         std::move(work), std::move(replay));
}

boost::asio::awaitable<Response> cancel_case(Ctx* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::string actor = actor_of(request);
  risk::HighRiskService* service = &context->service;
  // No body is read, so within the run's cancel scope the actor is all that tells two requests
  // apart.
  nlohmann::json fingerprint = {{"actor_id", actor}};
  std::string scope_name = scope(run_id, "cancel");
  std::optional<std::string> key = idempotency_key(request);
  std::function<HighRiskRun()> work = [service, run_id, actor] { return service->cancel(run_id, actor); };
  std::function<HighRiskRun(HighRiskRun)> replay = [service, run_id](const HighRiskRun&) {
    return service->get(run_id);
  };
  Response response = co_await answer<HighRiskRun>(context, std::move(scope_name), std::move(key),
                                                   std::move(fingerprint), std::move(work), std::move(replay));
  // Unconditional, unlike in transition: a replayed cancel stops the run again. When the service
  // refuses the cancel, answer throws and the run is left alone.
  co_await stop_run(context, run_id);
  co_return response;
}

}  // namespace

void add_high_risk_routes(Application& app, HighRiskRouteContext& context) {
  // Each route lambda copies this pointer and passes it to the handler as an argument, so the
  // coroutine frame has its own copy and does not depend on the lambda. The request is passed by
  // reference and must live until the handler has finished.
  Ctx* c = &context;
  Router& router = app.router();
  const std::string base = "/api/high-risk/runs";
  router.add("POST", base, [c](Request& r) { return create_case(c, r); });
  router.add("GET", base + "/{run_id}", [c](Request& r) { return get_case(c, r); });
  router.add("GET", base + "/{run_id}/audit", [c](Request& r) { return list_audit(c, r); });
  router.add("PUT", base + "/{run_id}/facts", [c](Request& r) { return replace_facts(c, r); });
  router.add("POST", base + "/{run_id}/evidence", [c](Request& r) { return add_evidence(c, r); });
  router.add("POST", base + "/{run_id}/evidence/{evidence_id}/verification",
             [c](Request& r) { return verify_evidence(c, r); });
  router.add("POST", base + "/{run_id}/transition", [c](Request& r) { return transition(c, r); });
  router.add("POST", base + "/{run_id}/prepare-review", [c](Request& r) { return prepare_review(c, r); });
  router.add("POST", base + "/{run_id}/professional-reviews", [c](Request& r) { return professional_review(c, r); });
  router.add("POST", base + "/{run_id}/approval-requests", [c](Request& r) { return request_approval(c, r); });
  router.add("GET", base + "/{run_id}/approvals/{approval_id}", [c](Request& r) { return get_approval(c, r); });
  // The singular path gives the run's latest approval without an id; the plural one above asks for
  // a particular approval.
  router.add("GET", base + "/{run_id}/approval", [c](Request& r) { return latest_approval(c, r); });
  router.add("POST", base + "/{run_id}/approvals/{approval_id}/decision",
             [c](Request& r) { return decide_approval(c, r); });
  router.add("POST", base + "/{run_id}/approvals/{approval_id}/revoke",
             [c](Request& r) { return revoke_approval(c, r); });
  router.add("POST", base + "/{run_id}/complete", [c](Request& r) { return complete(c, r); });
  router.add("POST", base + "/{run_id}/risk-override", [c](Request& r) { return override_risk(c, r); });
  router.add("POST", base + "/{run_id}/cancel", [c](Request& r) { return cancel_case(c, r); });
}

}  // namespace veltrin::service
