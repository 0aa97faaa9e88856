/*
 * Serves what is derived from a run: its brief, claims, outcomes, lineage, comparison and export,
 * plus a readiness check that needs no run. Most run handlers take the id from the path, confirm
 * the run exists, query a DecisionStore over the context's store and serialise the result.
 * Refusals are thrown as HttpError, ApiError or ValidationError. The one write,
 * put_decision_review, goes through the idempotency helper, which is given save_review as its
 * action.
 */
#include "service/decision_routes.hpp"

#include "common/json_reader.hpp"
#include "decisions/brief_comparison.hpp"
#include "decisions/decision_store.hpp"
#include "decisions/readiness.hpp"
#include "decisions/readiness_records.hpp"
#include "decisions/report_export.hpp"
#include "engine/deliberation_template.hpp"
#include "engine/output_contract.hpp"
#include "engine/run_record.hpp"
#include "risk/high_risk_error.hpp"
#include "risk/high_risk_service.hpp"
#include "service/api_error.hpp"
#include "service/boundary.hpp"
#include "service/application.hpp"
#include "service/http_json.hpp"
#include "service/idempotency.hpp"
#include "service/request_params.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

using engine::RunRecord;

constexpr const char* RUN_NOT_FOUND = "运行记录不存在";

// The root of the field path for body errors; compare_id builds its paths under "query" in the
// same way.
const FieldPath BODY{std::string("body")};

std::string run_id_of(const Request& request) { return path_id(request, "run_id", RUN_ID_PATTERN); }

// Builds a new DecisionStore on each call, over the same underlying store.
decisions::DecisionStore records_of(RunRouteContext* context) { return decisions::DecisionStore(context->store); }

// Lets callers tell an unknown run from one without data: list_claims answers 404 for the first
// and an empty array for the second.
void require_run(RunRouteContext* context, const std::string& run_id) {
  if (!decisions::DecisionStore(context->store).run_exists(run_id)) throw HttpError(404, RUN_NOT_FOUND);
}

// --- brief, claims, outcomes, readiness ------------------------------------------

boost::asio::awaitable<Response> get_decision_brief(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  const auto brief = records_of(context).get_decision_brief(run_id);
  // The run exists at this point, so this 404 carries its own code to set it apart from a missing
  // run.
  if (!brief) throw ApiError(404, "DECISION_BRIEF_NOT_FOUND", "该历史运行尚无结构化决策简报。");
  co_return json_response(200, decisions::to_json(*brief));
}

boost::asio::awaitable<Response> list_claims(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  // Starts as an array because a default json value is null, and a run without claims must answer
  // [].
  nlohmann::json items = nlohmann::json::array();
  for (const auto& view : records_of(context).list_decision_claims(run_id)) items.push_back(decisions::to_json(view));
  co_return json_response(200, items);
}

boost::asio::awaitable<Response> list_outcomes(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& record : records_of(context).list_decision_outcomes(run_id)) {
    items.push_back(decisions::to_json(record));
  }
  co_return json_response(200, items);
}

// Ignores the context: the analysis is given only the question and the high-risk flag from the
// body, and the handler stores nothing.
boost::asio::awaitable<Response> check_readiness(RunRouteContext*, Request& request) {
  const auto body = read_record<decisions::ReadinessRequest>(parse_json_body(request), BODY);
  co_return json_response(200, decisions::to_json(decisions::analyze_readiness(body.question, body.high_risk)));
}

// --- decision review -----------------------------------------------------------

boost::asio::awaitable<std::optional<RunRecord>> save_review(RunRouteContext* context, std::string run_id,
                                                             decisions::DecisionReviewUpdate update) {
  // Re-read: the run may have been deleted while the request waited.
  const auto run = context->runs.get_run(run_id);
  // The empty result reports the missing run to the idempotency helper, which ran this action.
  if (!run) co_return std::nullopt;
  // Repeats the test made in put_decision_review, since the run was read there before the wait and
  // its state may differ now.
  if (run->status != engine::RunStatus::completed || !run->final_decision) {
    throw HttpError(409, "圆桌完成后才能记录结果回访");
  }
  decisions::DecisionOutcomeRecord record;
  record.run_id = run_id;
  // Assigns only the base part, the fields a client may send. updated_at lies outside it and is
  // set from the server's clock below.
  static_cast<decisions::DecisionReviewUpdate&>(record.review) = std::move(update);
  record.review.updated_at = utc_now();
  records_of(context).append_decision_outcome(record);
  // Loaded again after the write, so the caller does not get the copy read before it.
  co_return context->runs.get_run(run_id);
}

boost::asio::awaitable<Response> put_decision_review(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  const std::optional<std::string> actor = optional_actor(request.header("X-Veltrin-Actor"));
  try {
    // Refused for every run under high-risk control, and audited there.
    context->high_risk.assert_normal_action_allowed(run_id, "decision-review", actor);
  } catch (const risk::HighRiskError& error) {
    // Keeps the status, code and message, and only changes the type to the one this layer throws.
    // As the check comes before the body is parsed, a controlled run is refused even when the body
    // is malformed.
    throw ApiError(error.status(), error.code(), error.what());
  }
  const auto update = read_record<decisions::DecisionReviewUpdate>(parse_json_body(request), BODY);
  // Unknown and unfinished runs are refused here, before the idempotency helper is involved.
  const auto run = context->runs.get_run(run_id);
  if (!run) throw HttpError(404, RUN_NOT_FOUND);
  if (run->status != engine::RunStatus::completed || !run->final_decision) {
    throw HttpError(409, "圆桌完成后才能记录结果回访");
  }
  // Stays empty when the client sends no key; the helper is called either way.
  std::optional<std::string> key;
  if (const auto header = request.header("Idempotency-Key")) key = std::string(*header);
  // A holder for the headers the helper sets. Its empty body is never sent; the answer is built
  // from the saved run.
  Response response = json_response(200, nlohmann::json::object());
  // Captures copies of the id and the update, and save_review takes both by value, so its
  // coroutine frame owns them and does not depend on this lambda while suspended.
  std::function<boost::asio::awaitable<std::optional<RunRecord>>()> action = [context, run_id, update] { return save_review(context, run_id, update); };
  // The scope contains the run id, so one client key used for two runs falls under two scopes.
  const RunRecord saved = co_await execute_idempotent_run_action(
      context->store, "runs:" + run_id + ":decision-review", std::move(key), decisions::to_json(update),
      std::move(action), response.headers);
  Response answer = json_response(200, engine::to_json(saved));
  for (const auto& field : response.headers) {
    // The answer already has the Content-Type from json_response; the other headers are carried
    // over.
    if (field.name != "Content-Type") answer.headers.set(field.name, field.value);
  }
  co_return answer;
}

// --- lineage and comparison -----------------------------------------------------

boost::asio::awaitable<Response> get_lineage(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  require_run(context, run_id);
  co_return json_response(200, decisions::to_json(records_of(context).get_run_lineage(run_id)));
}

// Reads one required id of the comparison. An absent parameter is reported as "missing" and a
// malformed one as a pattern mismatch, both under the path query and the parameter's name, so the
// client can tell left from right.
std::string compare_id(QueryParams& query, const Request& request, const char* name) {
  const std::optional<std::string> value = query.text(name, 128);
  // Asks the request itself, because the optional returned by text does not say why it is empty.
  if (!request.query_value(name)) {
    throw ValidationError(FieldPath{std::string("query"), std::string(name)}, "缺少必填字段", "missing");
  }
  if (value && !matches_id_pattern(*value, RUN_ID_PATTERN)) {
    throw ValidationError(FieldPath{std::string("query"), std::string(name)}, "标识格式不正确",
                          "string_pattern_mismatch");
  }
  return value.value_or("");
}

boost::asio::awaitable<Response> compare_runs(RunRouteContext* context, Request& request) {
  QueryParams query(request);
  const std::string left = compare_id(query, request, "left");
  const std::string right = compare_id(query, request, "right");
  query.finish();
  // Cheap checks come first: equal ids give 400 without touching the store, then an unknown run
  // gives 404, then a run without a brief gives 409.
  if (left == right) throw HttpError(400, "请选择两个不同的 Run");
  decisions::DecisionStore records = records_of(context);
  if (!records.run_exists(left) || !records.run_exists(right)) throw HttpError(404, "比较的运行记录不存在");
  const auto left_brief = records.get_decision_brief(left);
  const auto right_brief = records.get_decision_brief(right);
  if (!left_brief || !right_brief) throw HttpError(409, "两个 Run 都完成并生成结构化简报后才能比较");
  // Unrelated runs are still compared; the flag is only passed on to the comparison.
  const bool related = records.runs_are_related(left, right);
  co_return json_response(200, decisions::to_json(decisions::compare_briefs(*left_brief, *right_brief, related)));
}

// --- export ---------------------------------------------------------------------

// What the report shows of the run's case, derived as of now.
std::optional<decisions::HighRiskReport> high_risk_report(risk::HighRiskService& service, const std::string& run_id) {
  const std::optional<risk::HighRiskRun> found = service.find(run_id);
  // A run without a high-risk case is normal here; the exporters then receive an empty optional.
  if (!found) return std::nullopt;
  decisions::HighRiskReport report;
  report.status = std::string(enum_text(found->status));
  report.risk_tier = std::string(enum_text(found->risk_assessment.risk_tier));
  report.domains = found->risk_assessment.detected_domains;
  report.facts_total = static_cast<int>(found->required_facts.size());
  for (const risk::RequiredFact& fact : found->required_facts) {
    // Counts a fact as filled once it has a value, whatever its verification status: of three
    // facts, two with unverified values add two.
    if (fact.value) ++report.facts_filled;
    // Carries the name, status and source, but not the value, so the report does not receive what
    // was entered.
    report.facts.push_back({fact.name, std::string(enum_text(fact.verification_status)), fact.source_title,
                            fact.source_timestamp});
  }
  report.evidence_complete = found->assurance.evidence_complete;
  report.evidence_current = found->assurance.evidence_current;
  report.evidence_conflict = found->assurance.evidence_conflict;
  report.professional_review_complete = found->assurance.professional_review_complete;
  report.medical_red_flag = found->assurance.medical_red_flag;
  return report;
}

boost::asio::awaitable<Response> export_run(RunRouteContext* context, Request& request) {
  const std::string run_id = run_id_of(request);
  QueryParams query(request);
  const std::string format = query.text("format").value_or("markdown");
  query.finish();
  const auto run = context->runs.get_run(run_id);
  if (!run) throw HttpError(404, RUN_NOT_FOUND);
  // Tested after the run lookup, so an unknown run with a bad format answers 404, not 400.
  if (format != "markdown" && format != "html") throw HttpError(400, "导出格式只支持 markdown 或 html");

  decisions::DecisionStore records = records_of(context);
  const std::optional<decisions::HighRiskReport> high_risk = high_risk_report(context->high_risk, run_id);
  // May be empty. Unlike get_decision_brief, the export goes ahead and hands the optional to the
  // renderer.
  const auto brief = records.get_decision_brief(run_id);
  const auto claims = records.list_decision_claims(run_id);

  // Uses at most the first eight characters of the id: 0123456789ab gives veltrin-01234567.md for
  // Markdown.
  const std::string name = "veltrin-" + run_id.substr(0, std::min<std::size_t>(8, run_id.size()));
  Response response;
  if (format == "html") {
    response = text_response(200, decisions::run_html(*run, high_risk, brief, claims), "text/html; charset=utf-8");
    // "attachment" makes a browser save the page instead of opening it.
    response.headers.set("Content-Disposition", "attachment; filename=\"" + name + ".html\"");
  } else {
    response =
        text_response(200, decisions::run_markdown(*run, high_risk, brief, claims), "text/markdown; charset=utf-8");
    response.headers.set("Content-Disposition", "attachment; filename=\"" + name + ".md\"");
  }
  co_return response;
}

boost::asio::awaitable<Response> list_templates(Request&) {
  co_return json_response(200, engine::deliberation_templates_json());
}

boost::asio::awaitable<Response> list_output_contracts(Request&) {
  co_return json_response(200, engine::output_contracts_json());
}

}  // namespace

// Kept apart from the run routes because these two handlers need no RunRouteContext.
void add_catalog_routes(Application& app) {
  app.router().add("GET", "/api/templates", list_templates);
  app.router().add("GET", "/api/output-contracts", list_output_contracts);
}

void add_decision_routes(Application& app, RunRouteContext& context) {
  // Each handler below copies this pointer, not the context, so the context must stay alive as
  // long as the router can call them.
  RunRouteContext* c = &context;
  Router& router = app.router();
  // Fixed paths under /api/runs come before the run-id routes, which would
  // otherwise take "compare" for a run id.
  router.add("GET", "/api/runs/compare", [c](Request& r) { return compare_runs(c, r); });
  router.add("POST", "/api/readiness", [c](Request& r) { return check_readiness(c, r); });
  router.add("GET", "/api/runs/{run_id}/decision-brief", [c](Request& r) { return get_decision_brief(c, r); });
  router.add("GET", "/api/runs/{run_id}/claims", [c](Request& r) { return list_claims(c, r); });
  router.add("GET", "/api/runs/{run_id}/outcomes", [c](Request& r) { return list_outcomes(c, r); });
  router.add("PUT", "/api/runs/{run_id}/decision-review", [c](Request& r) { return put_decision_review(c, r); });
  router.add("GET", "/api/runs/{run_id}/lineage", [c](Request& r) { return get_lineage(c, r); });
  router.add("GET", "/api/runs/{run_id}/export", [c](Request& r) { return export_run(c, r); });
}

}  // namespace veltrin::service
