/*
 * Manages provider profiles, their keys, connection tests, model lists and the assignment of
 * agents to models. The live profiles and assignments sit in the shared context, and changes are
 * also written to the store. Handlers that wait on the network or a worker first copy the profile,
 * work on that snapshot, and look the profile up again by id before writing, because other
 * requests may have changed or removed it. Tests, listings and detection build a backend, keep any
 * failure as an exception_ptr, close the backend and then turn the failure into part of a 200
 * answer. Refused addresses, assignments and credential calls become HTTP errors instead.
 */
#include "service/provider_routes.hpp"

#include "common/clock.hpp"
#include "common/json_reader.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "common/worker_pool.hpp"
#include "providers/assignment_records.hpp"
#include "engine/assignment_resolution.hpp"
#include "providers/credential_store.hpp"
#include "providers/endpoint_validation.hpp"
#include "providers/provider_catalog.hpp"
#include "providers/provider_map.hpp"
#include "providers/provider_requests.hpp"
#include "providers/provider_store.hpp"
#include "providers/public_provider.hpp"
#include "service/api_error.hpp"
#include "service/application.hpp"
#include "service/http_json.hpp"
#include "service/router.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>

namespace veltrin::service {

namespace {

using nlohmann::json;
using providers::ModelSource;
using providers::ProviderProfile;
using providers::ProviderType;

constexpr const char* NOT_FOUND = "Provider 不存在";
constexpr const char* BUILTIN_DELETE = "内置 Provider 不可删除";
constexpr const char* CCSWITCH_BUSY = "CC Switch 路由已连接；当前上游繁忙或正在故障转移，请稍后重试。";
constexpr const char* TEST_PROMPT = "Reply exactly: VELTRIN_CONNECTED";
constexpr const char* TEST_SYSTEM = "This is a minimal provider connection test.";
// Counted in code points, so a long reply is shortened without splitting a character.
constexpr std::size_t TEST_REPLY_CHARACTERS = 80;

const FieldPath BODY{std::string("body")};

std::string provider_id_of(const Request& request) {
  return std::string(request.path_param("provider_id").value_or(""));
}

// Returns the live profile, so writing through the reference changes what other requests see. Do
// not use it after a co_await: the profile may be gone by then, and handlers that suspend call
// this again instead.
ProviderProfile& require_profile(ProviderRouteContext& context, const std::string& id) {
  ProviderProfile* profile = context.providers.find(id);
  if (profile == nullptr) throw HttpError(404, std::string(NOT_FOUND));
  return *profile;
}

// A credential store that cannot do what was asked is the machine's fault,
// not the request's: 503 with the store's own words.
template <class Work>
auto credential_call(Work&& work) {
  try {
    // Returning from inside the try lets one wrapper serve calls with and without a result. Only
    // CredentialStoreError is translated; other exceptions pass through unchanged.
    return work();
  } catch (const providers::CredentialStoreError& error) {
    throw HttpError(503, std::string(error.what()));
  }
}

// The upstream HTTP status a failure carries, if any.
std::optional<int> upstream_status(const std::exception_ptr& failure) {
  // Rethrowing is the way to get at the type behind an exception_ptr. A request error without a
  // response, like an exception of another type, ends in nullopt, and the catch-all keeps the
  // rethrown exception from leaving.
  try {
    std::rethrow_exception(failure);
  } catch (const providers::ProviderRequestError& error) {
    if (error.response()) return error.response()->status_code;
  } catch (...) {
  }
  return std::nullopt;
}

// Gives the trimmed what() text, or an empty string for something not derived from std::exception.
// Callers must therefore be ready for an empty text.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return std::string(trim_unicode(error.what()));
  } catch (...) {
    return {};
  }
}

// Known statuses get a fixed hint. For example 503 falls under the last test and is named in the
// message, while 400 matches none and falls through to the exception's own text. An empty text is
// replaced by a general hint, so the result is not empty.
std::string provider_error_message(const std::exception_ptr& failure) {
  if (const auto status = upstream_status(failure)) {
    if (*status == 401 || *status == 403) return "API Key 无效或没有访问权限。";
    if (*status == 402) return "账户余额不足或计费未开通。";
    if (*status == 404) return "接口地址或模型不存在，请重新获取模型列表。";
    if (*status == 429) return "请求过于频繁或额度已用完，请稍后重试。";
    if (*status >= 500) return "供应商服务暂时不可用（HTTP " + std::to_string(*status) + "）。";
  }
  std::string text = failure_text(failure);
  return text.empty() ? "连接失败，请检查地址、API Key 和网络。" : text;
}

// Model names that can be had without asking the provider, and where they came from. The default
// state, no names and source none, means there are none to offer.
struct OfflineCatalog {
  std::vector<std::string> models;
  ModelSource source = ModelSource::none;
};

OfflineCatalog offline_model_catalog(const ProviderProfile& profile) {
  if (profile.provider_type == ProviderType::ccswitch_local) {
    std::vector<std::string> history = providers::discover_ccswitch_models();
    // An empty history is returned as source none, so the CC Switch history is not named as a
    // source that gave nothing.
    if (history.empty()) return {};
    return {std::move(history), ModelSource::ccswitch_history};
  }
  // Looks at the built-in definition, not the stored profile, whose own list may have been
  // replaced by an earlier listing. Custom profiles have random ids and so find no entry here.
  const providers::ProviderMap catalog = providers::builtin_providers();
  const ProviderProfile* entry = catalog.find(profile.id);
  if (entry != nullptr && entry->model_source == ModelSource::recommended) {
    // The names are copied into the result, as entry points into the local catalog, which ends
    // with this function.
    return {entry->available_models, ModelSource::recommended};
  }
  return {};
}

// Orders names by their case-folded form, ties kept in their order; each
// name is folded once, not once per comparison.
void sort_case_insensitively(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) keys.emplace_back(case_fold(names[i]), i);
  // Pairs compare by folded name first and by index second, which is what keeps ties in order
  // without a stable sort. For "b", "A", "a" the keys are (b,0), (a,1), (a,2), and the result is
  // "A", "a", "b".
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  // Each index occurs once in keys, so no name is read again after it was moved from.
  for (const auto& [folded, index] : keys) sorted.push_back(std::move(names[index]));
  names = std::move(sorted);
}

// The catalog a profile gets from the `live` names of its listing (none when
// the listing failed), worked out off the loop: reading the CC Switch log
// waits on another program's file, and a long listing takes a while to clean
// and sort. Only the profile's id and type are read, and they never change.
boost::asio::awaitable<providers::ModelCatalog> choose_catalog(WorkerPool* workers, ProviderProfile snapshot,
                                                               std::vector<std::string> live, bool sort_live) {
  // The work owns its snapshot and names, so it touches neither the shared profiles nor the
  // caller's locals while it runs on another thread.
  std::function<providers::ModelCatalog()> choose = [snapshot = std::move(snapshot), live = std::move(live),
                                                     sort_live] {
    const OfflineCatalog offline = offline_model_catalog(snapshot);
    providers::ModelCatalog catalog = providers::resolve_model_catalog(live, offline.models, offline.source);
    // Only names that really came from the provider are sorted. An offline list keeps the order it
    // was given, and so do the names of a CC Switch profile.
    if (sort_live && catalog.source == ModelSource::provider && snapshot.provider_type != ProviderType::ccswitch_local) {
      sort_case_insensitively(catalog.models);
    }
    return catalog;
  };
  // Without a pool the same work runs at once on the calling thread, with the same result.
  if (workers == nullptr) co_return choose();
  co_return co_await workers->compute(std::move(choose));
}

// The error key is left out when there is no error, rather than being sent as null.
json health_json(const providers::HealthReport& report) {
  json answer = {{"status", report.status}, {"protocol", report.protocol}, {"models", report.models}};
  if (report.error) answer["error"] = *report.error;
  return answer;
}

// The busy state counts as reachable because the local route did answer; only the upstream behind
// it did not deliver.
bool counts_as_reachable(const std::string& status) {
  return status == "connected" || status == "route_reachable" || status == "route_connected_upstream_busy";
}

json public_form(const ProviderProfile& profile) { return providers::serialize_public_provider(profile); }

// --- list, create, change, delete -----------------------------------------

boost::asio::awaitable<Response> list_providers(ProviderRouteContext* context) {
  json items = json::array();
  for (const ProviderProfile& profile : context->providers) items.push_back(public_form(profile));
  co_return json_response(200, items);
}

// Takes the address by value, so the coroutine owns it across the wait. A refusal becomes a 400
// with the validator's own words.
boost::asio::awaitable<void> check_address(std::string address, bool local_only) {
  try {
    co_await providers::validate_base_url(std::move(address), local_only);
  } catch (const providers::EndpointRefused& refused) {
    throw HttpError(400, std::string(refused.what()));
  }
}

boost::asio::awaitable<Response> create_provider(ProviderRouteContext* context, Request& request) {
  const providers::ProviderCreate body = read_record<providers::ProviderCreate>(parse_json_body(request), BODY);
  const std::string base_url = providers::normalize_base_url(body.base_url, body.provider_type);
  const bool local_only = body.provider_type == ProviderType::ccswitch_local;
  // An empty address is allowed and skips the check. The checked text is the normalized one, the
  // same that is stored below.
  if (!base_url.empty()) co_await check_address(base_url, local_only);

  ProviderProfile profile;
  profile.id = random_uuid();
  profile.display_name = body.display_name;
  profile.provider_type = body.provider_type;
  profile.protocol_mode = body.protocol_mode;
  profile.base_url = base_url;
  profile.api_key_reference = body.api_key_env;
  profile.default_model = body.default_model;
  profile.reasoning_effort = body.reasoning_effort;
  profile.timeout_seconds = body.timeout_seconds;
  profile.max_retries = body.max_retries;
  profile.enabled = body.enabled;
  profile.local_only = local_only;
  // This can throw a 503, and it runs before the profile is saved or listed, so a key that cannot
  // be stored leaves no half-made provider behind.
  credential_call([&] { context->credentials.apply_api_key(profile, body.api_key); });
  // Saved before it becomes visible in memory: if the save throws, the live map does not show a
  // provider that would be gone after a restart.
  providers::save_provider(context->store, profile);
  context->providers.insert_or_assign(profile);
  co_return json_response(200, public_form(profile));
}

boost::asio::awaitable<Response> change_provider(ProviderRouteContext* context, Request& request) {
  const std::string id = provider_id_of(request);
  const ProviderProfile& current = require_profile(*context, id);
  // Type and local_only are copied out here because the reference must not be used after the wait
  // below.
  const ProviderType type = current.provider_type;
  const bool local_only = current.local_only;
  const providers::ProviderPatch patch = read_record<providers::ProviderPatch>(parse_json_body(request), BODY);
  std::optional<std::string> base_url;
  if (patch.base_url) {
    base_url = providers::normalize_base_url(*patch.base_url, type);
    co_await check_address(*base_url, local_only);
  }
  // The copy is taken after the address check: another request may have
  // changed or removed the profile meanwhile.
  ProviderProfile copy = require_profile(*context, id);
  // From here on there is no wait. The edits go to the copy, so an exception from the credential
  // call or the save leaves the live profile as it was.
  if (base_url) copy.base_url = *base_url;
  // Set before apply_api_key, which is given the whole copy and so sees the new reference.
  if (patch.api_key_env) copy.api_key_reference = *patch.api_key_env;
  credential_call([&] { context->credentials.apply_api_key(copy, patch.api_key); });
  // As with the fields around it, an absent value leaves the stored one alone; the patch cannot be
  // used to clear a field by omitting it.
  if (patch.display_name) copy.display_name = *patch.display_name;
  if (patch.protocol_mode) copy.protocol_mode = *patch.protocol_mode;
  if (patch.default_model) copy.default_model = *patch.default_model;
  if (patch.reasoning_effort) copy.reasoning_effort = *patch.reasoning_effort;
  if (patch.timeout_seconds) copy.timeout_seconds = *patch.timeout_seconds;
  if (patch.max_retries) copy.max_retries = *patch.max_retries;
  if (patch.enabled) copy.enabled = *patch.enabled;
  copy.updated_at = utc_now();
  providers::save_provider(context->store, copy);
  context->providers.insert_or_assign(copy);
  co_return json_response(200, public_form(copy));
}

bool is_builtin(const std::string& id) {
  return std::find(providers::BUILTIN_PROVIDER_IDS.begin(), providers::BUILTIN_PROVIDER_IDS.end(), id) !=
         providers::BUILTIN_PROVIDER_IDS.end();
}

boost::asio::awaitable<Response> delete_provider(ProviderRouteContext* context, Request& request) {
  const std::string id = provider_id_of(request);
  // Tested before the lookup, so a built-in id gets the 400 whether or not a profile with it is
  // present.
  if (is_builtin(id)) throw HttpError(400, std::string(BUILTIN_DELETE));
  const ProviderProfile& profile = require_profile(*context, id);
  // A profile that never saved a key has nothing in the secret service; on a
  // machine without one, asking would refuse a delete that needs nothing.
  if (profile.credential_saved) credential_call([&] { context->credentials.delete_provider_secret(id); });
  // Reached only once the secret is gone: a 503 from the credential store leaves the profile in
  // place, and the delete can be tried again. The reference taken above must not be used after
  // this erase, which is why the local id serves for the rest.
  context->providers.erase(id);
  providers::delete_provider(context->store, id);
  Response response;
  response.status = 204;
  co_return response;
}

boost::asio::awaitable<Response> remove_credential(ProviderRouteContext* context, Request& request) {
  ProviderProfile& profile = require_profile(*context, provider_id_of(request));
  // Runs before the flag is cleared, so a failing credential store does not leave a profile that
  // claims to have no saved key while one remains.
  if (profile.credential_saved) credential_call([&] { context->credentials.delete_provider_secret(profile.id); });
  profile.credential_saved = false;
  // The last result was obtained with the removed key and says nothing about the profile as it is
  // now, so both fields are emptied.
  profile.last_health_check.reset();
  profile.last_error.reset();
  providers::save_provider(context->store, profile);
  co_return json_response(200, public_form(profile));
}

boost::asio::awaitable<Response> activate_provider(ProviderRouteContext* context, Request& request) {
  const std::string id = provider_id_of(request);
  // The result is ignored; the call is here for its 404. Without it an unknown id would match no
  // profile, and the loop would switch off the active one.
  require_profile(*context, id);
  for (ProviderProfile& profile : context->providers) {
    const bool active = profile.id == id;
    // Only profiles whose flag changes are saved: moving from one provider to another writes two,
    // and activating the one already active writes none.
    if (profile.is_active == active) continue;
    profile.is_active = active;
    providers::save_provider(context->store, profile);
  }
  co_return json_response(200, public_form(require_profile(*context, id)));
}

boost::asio::awaitable<Response> capabilities(ProviderRouteContext* context, Request& request) {
  co_return json_response(200, providers::to_json(require_profile(*context, provider_id_of(request)).capabilities));
}

// --- test, models, detection ------------------------------------------------

std::string secret_of(ProviderRouteContext& context, const ProviderProfile& profile) {
  // With no secret callback set, the result is the empty string, which the callers treat as no key
  // configured.
  return context.backends.secret ? context.backends.secret(profile) : std::string();
}

// Sends a tiny prompt through the real generation path, or asks a mock for its health, and records
// the outcome in the profile. A failed test still answers 200: the result is in the status and
// error fields. Errors raised by the checks before the request take the same path as network
// errors, so they too are recorded.
boost::asio::awaitable<Response> test_provider(ProviderRouteContext* context, Request& request) {
  const std::string id = provider_id_of(request);
  const ProviderProfile snapshot = require_profile(*context, id);
  json answer;
  // Kept outside the try because C++ does not allow co_await inside a catch handler. The handlers
  // only store the exception, and the backend is closed after them.
  std::exception_ptr failure;
  std::shared_ptr<providers::ModelBackend> backend;
  try {
    if (snapshot.requires_api_key && trim(secret_of(*context, snapshot)).empty()) {
      throw std::runtime_error("尚未配置 API Key。");
    }
    // A mock is exempt, since it is tested by health_check and needs no model name.
    if (snapshot.provider_type != ProviderType::mock && trim_unicode(snapshot.default_model).empty()) {
      throw std::runtime_error("尚未选择模型。请先获取模型列表，或手动填写模型 ID。");
    }
    backend = providers::build_backend(snapshot, context->backends);
    if (snapshot.provider_type == ProviderType::mock) {
      answer = health_json(co_await backend->health_check());
    } else {
      const providers::Generation generation = co_await backend->generate(TEST_PROMPT, TEST_SYSTEM, snapshot.default_model);
      const std::string reply(trim_unicode(generation.text));
      // Any reply that is not blank passes; it is not compared with the wording the prompt asks
      // for.
      if (reply.empty()) throw std::runtime_error("生成接口返回了空内容");
      // When no reasoning effort was applied, that field is null and the mode is workflow_only.
      answer = {{"status", "connected"},
                {"protocol", generation.protocol},
                {"model", snapshot.default_model},
                {"reasoning_effort_applied",
                 generation.reasoning_effort_applied ? json(*generation.reasoning_effort_applied) : json()},
                {"mode_capability", generation.reasoning_effort_applied ? "native_reasoning" : "workflow_only"},
                {"response", std::string(code_point_prefix(reply, TEST_REPLY_CHARACTERS))}};
    }
  } catch (const boost::system::system_error& error) {
    // An aborted operation means the wait was cancelled, not that the provider failed. Rethrowing
    // it leaves the handler before the profile is touched, so no error is recorded against the
    // provider.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // The backend is still null when one of the checks above failed before it was built.
  if (backend) co_await backend->aclose();
  if (failure) {
    const auto status = upstream_status(failure);
    // These statuses are listed one by one, not as a range. For a CC Switch profile 503 reads as a
    // busy route, while 501 is not in the list and is reported as a generation error.
    const bool busy = status && (*status == 429 || *status == 500 || *status == 502 || *status == 503 || *status == 504);
    if (snapshot.provider_type == ProviderType::ccswitch_local && busy) {
      answer = {{"status", "route_connected_upstream_busy"}, {"protocol", "responses"},
                {"model", snapshot.default_model}, {"http_status", *status}, {"error", CCSWITCH_BUSY}};
    } else {
      answer = {{"status", "generation_error"}, {"protocol", "unknown"}, {"model", snapshot.default_model},
                {"error", provider_error_message(failure)}};
    }
  }
  // The profile may have changed or gone while the test ran.
  ProviderProfile& profile = require_profile(*context, id);
  profile.last_health_check = utc_now();
  // Decided by the status, not by the presence of an error text. The busy answer carries an error
  // field but still clears last_error, because its status counts as reachable.
  if (counts_as_reachable(answer["status"].get<std::string>())) {
    profile.last_error.reset();
  } else {
    // The default matters for a health report that has an unknown status but no error: value()
    // then gives an empty string where a plain lookup would fail.
    profile.last_error = answer.value("error", std::string());
  }
  providers::save_provider(context->store, profile);
  co_return json_response(200, answer);
}

// Asks the provider for its models, falls back to the offline catalog if that fails, and stores
// the chosen list in the profile either way. The failure is kept so that it can be reported next
// to the fallback list.
boost::asio::awaitable<Response> list_models(ProviderRouteContext* context, Request& request) {
  const std::string id = provider_id_of(request);
  const ProviderProfile snapshot = require_profile(*context, id);
  std::exception_ptr failure;
  std::shared_ptr<providers::ModelBackend> backend;
  std::vector<std::string> live;
  try {
    if (snapshot.requires_api_key && trim(secret_of(*context, snapshot)).empty()) {
      throw std::runtime_error("先填写 API Key，再获取账号可用模型。");
    }
    backend = providers::build_backend(snapshot, context->backends);
    live = co_await backend->list_models();
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Closed before the catalog is chosen, so the connection is not held while the names are sorted
  // on a worker.
  if (backend) co_await backend->aclose();
  // A failed listing leaves the offline catalog; its names are cleaned the same way.
  if (failure) live.clear();
  const providers::ModelCatalog catalog =
      co_await choose_catalog(context->backends.client.workers, snapshot, std::move(live), true);

  // Two or more waits lie behind this line, so the snapshot may be out of date. It served for the
  // request only; the results go into the profile as it stands now.
  ProviderProfile& profile = require_profile(*context, id);
  // Done before the answer is built, which reads the models and the default model back from the
  // profile instead of from the catalog.
  providers::replace_model_catalog(profile, catalog.models, catalog.source);
  json answer;
  if (!failure) {
    profile.last_error.reset();
    profile.last_health_check = utc_now();
    providers::save_provider(context->store, profile);
    answer = {{"models", profile.available_models},
              {"source", enum_text(catalog.source)},
              {"fetched", catalog.fetched},
              {"default_model", profile.default_model}};
  } else {
    // The fallback list is saved together with the error, and last_health_check keeps its earlier
    // time. The answer is still a 200, with fetched set to 0 and the message beside the models.
    const std::string message = provider_error_message(failure);
    profile.last_error = message;
    providers::save_provider(context->store, profile);
    answer = {{"models", profile.available_models},
              {"source", enum_text(catalog.source)},
              {"fetched", 0},
              {"default_model", profile.default_model},
              {"error", message}};
  }
  co_return json_response(200, answer);
}

// Checks the profile with the fixed id ccswitch by its health check rather than a generation,
// refreshes its models, and answers with health and address details in one object. If that profile
// is missing the answer is 404.
boost::asio::awaitable<Response> detect_ccswitch(ProviderRouteContext* context) {
  const std::string id = "ccswitch";
  const ProviderProfile snapshot = require_profile(*context, id);
  providers::HealthReport report;
  std::shared_ptr<providers::ModelBackend> backend;
  std::exception_ptr failure;
  try {
    backend = providers::build_backend(snapshot, context->backends);
    report = co_await backend->health_check();
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (backend) co_await backend->aclose();
  if (failure) {
    report = {};
    report.status = "unknown";
    report.protocol = "unknown";
    // The raw text is used here, not the hints by status that the test and the listing give. It
    // may be empty, but the error is then still set.
    report.error = failure_text(failure);
  }

  // The models are copied, not moved, because the report is still needed for the answer. After a
  // failure they are empty, which leaves the choice to the offline names. The last argument turns
  // sorting off.
  const providers::ModelCatalog catalog =
      co_await choose_catalog(context->backends.client.workers, snapshot, report.models, false);

  ProviderProfile& profile = require_profile(*context, id);
  profile.last_health_check = utc_now();
  if (report.status == "connected" || report.status == "route_reachable") {
    profile.last_error.reset();
  } else {
    // The report's error is optional, so a status outside these two that comes without a text
    // clears last_error too.
    profile.last_error = report.error;
  }
  providers::replace_model_catalog(profile, catalog.models, catalog.source);
  json health = health_json(report);
  // Replaces the names from the health report with those now in the profile, so the answer agrees
  // with what is saved.
  health["models"] = profile.available_models;
  health["available"] = counts_as_reachable(report.status);
  providers::save_provider(context->store, profile);
  json answer = {{"base_url", profile.base_url.str()},
                 {"loopback", providers::is_loopback_url(profile.base_url.str())},
                 {"model_source", enum_text(catalog.source)},
                 {"default_model", profile.default_model}};
  // Flattens the health fields into the answer beside the address fields. The two sets of keys do
  // not overlap, so nothing is overwritten.
  for (auto& [key, value] : health.items()) answer[key] = value;
  co_return json_response(200, answer);
}

// --- assignments ---------------------------------------------------------------

boost::asio::awaitable<Response> read_assignments(ProviderRouteContext* context) {
  co_return json_response(200, providers::to_json(context->assignments));
}

boost::asio::awaitable<Response> replace_assignments(ProviderRouteContext* context, Request& request) {
  // A body without `schema_version` is read as version 1 and brought up to date below.
  const providers::AgentAssignmentsConfig payload =
      read_record<providers::AgentAssignmentsConfig>(parse_json_body(request), BODY);
  try {
    // Called only to see whether it throws; the resolved result is dropped. An assignment that
    // cannot be resolved against the current providers is thus answered with 400 before anything
    // is saved.
    engine::resolve_assignment_config(context->providers, payload);
  } catch (const engine::AssignmentError& error) {
    throw HttpError(400, std::string(error.what()));
  }
  const providers::AgentAssignmentsConfig normalized =
      engine::normalize_assignment_config(context->providers, payload);
  // The store comes first: if saving throws, the assignments in memory stay as they were and still
  // match the stored ones.
  providers::save_assignment_config(context->store, normalized);
  context->assignments = normalized;
  co_return json_response(200, providers::to_json(normalized));
}

}  // namespace

void add_provider_routes(Application& app, ProviderRouteContext& context) {
  // The handlers capture this plain pointer, so the context must live as long as the router can
  // call them. The lambdas are not coroutines themselves; they pass the pointer on as an argument,
  // and the coroutine keeps its own copy of it.
  ProviderRouteContext* c = &context;
  Router& router = app.router();
  router.add("GET", "/api/providers", [c](Request&) { return list_providers(c); });
  router.add("POST", "/api/providers", [c](Request& r) { return create_provider(c, r); });
  router.add("POST", "/api/providers/ccswitch/detect", [c](Request&) { return detect_ccswitch(c); });
  router.add("PATCH", "/api/providers/{provider_id}", [c](Request& r) { return change_provider(c, r); });
  router.add("DELETE", "/api/providers/{provider_id}", [c](Request& r) { return delete_provider(c, r); });
  router.add("DELETE", "/api/providers/{provider_id}/credential", [c](Request& r) { return remove_credential(c, r); });
  router.add("POST", "/api/providers/{provider_id}/activate", [c](Request& r) { return activate_provider(c, r); });
  router.add("POST", "/api/providers/{provider_id}/test", [c](Request& r) { return test_provider(c, r); });
  router.add("GET", "/api/providers/{provider_id}/models", [c](Request& r) { return list_models(c, r); });
  router.add("GET", "/api/providers/{provider_id}/capabilities", [c](Request& r) { return capabilities(c, r); });
  router.add("GET", "/api/agent-assignments", [c](Request&) { return read_assignments(c); });
  router.add("PUT", "/api/agent-assignments", [c](Request& r) { return replace_assignments(c, r); });
}

}  // namespace veltrin::service
