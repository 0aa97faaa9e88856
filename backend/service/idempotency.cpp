/*
 * Provides the steps around an action that a client may repeat under one key, on top of claims
 * kept in the store. claim_or_replay comes first and either lets the action run or returns the
 * response recorded earlier; after that, complete records the new response or abandon gives the
 * claim up. The run-record entry point at the end supplies the text conversion and leaves the
 * sequence to the generic template.
 */
#include "service/idempotency.hpp"

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "engine/run_record.hpp"
#include "service/api_error.hpp"
#include "service/logging.hpp"
#include "store/idempotency_store.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>

namespace veltrin::service {

namespace {

bool is_key_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Writes the text that run_from_text must be able to read back when a response is replayed, so the
// two have to change together.
std::string run_to_text(const engine::RunRecord& run) { return compact_json(engine::to_json(run)); }

engine::RunRecord run_from_text(const std::string& text) {
  return read_record<engine::RunRecord>(nlohmann::json::parse(text));
}

}  // namespace

// Length counts bytes, and the character test admits only ASCII, so a key with accented letters is
// refused.
bool is_valid_idempotency_key(std::string_view key) {
  if (key.size() < MIN_IDEMPOTENCY_KEY_LENGTH || key.size() > MAX_IDEMPOTENCY_KEY_LENGTH) return false;
  for (const char c : key) {
    if (!is_key_character(c)) return false;
  }
  return true;
}

std::string request_fingerprint(const nlohmann::json& payload) { return canonical_hash(payload); }

namespace idempotency_detail {

void throw_result_missing() { throw ApiError(404, "RESOURCE_NOT_FOUND", "运行记录不存在"); }

// Without a key, or with an empty one, there is nothing to compare later, so the payload is not
// hashed.
std::string fingerprint_if_keyed(const std::optional<std::string>& key, const nlohmann::json& payload) {
  if (!key || key->empty()) return {};
  return request_fingerprint(payload);
}

// No value means that the claim is now ours and the action must run; a value is the stored
// response to send instead. The fingerprint tells a true repeat from a key reused for another
// request, which ends in a 409, as does a repeat that arrives while the first is still running.
std::optional<std::string> claim_or_replay(store::Store& store, const std::string& scope,
                                           const std::string& key, const std::string& fingerprint) {
  if (!is_valid_idempotency_key(key)) {
    throw ApiError(400, "IDEMPOTENCY_KEY_INVALID",
                   "Idempotency-Key 需为 8-128 位字母、数字、点、下划线、冒号或连字符。");
  }
  store::IdempotencyClaim claim = store::claim_idempotent_operation(store, scope, key, fingerprint);
  switch (claim.state) {
    case store::IdempotencyState::claimed:
      return std::nullopt;
    case store::IdempotencyState::cached:
      return std::move(claim.response_json);
    case store::IdempotencyState::conflict:
      throw ApiError(409, "IDEMPOTENCY_KEY_REUSED", "同一 Idempotency-Key 不能用于不同请求。");
    case store::IdempotencyState::in_progress:
      throw ApiError(409, "IDEMPOTENT_OPERATION_IN_PROGRESS",
                     "相同请求正在处理中，请稍后使用同一 Idempotency-Key 重试。");
  }
  // Reached only by a state outside the four cases, each of which returns or throws.
  throw std::logic_error("unknown idempotency claim state");
}

void complete(store::Store& store, const std::string& scope, const std::string& key,
              const std::string& response_json) {
  store::complete_idempotent_operation(store, scope, key, response_json);
}

// Called when the action has failed, so nothing may escape from here: an exception leaving a
// noexcept function would end the process.
void abandon(store::Store& store, const std::string& scope, const std::string& key) noexcept {
  std::string failure;
  try {
    store::abandon_idempotent_operation(store, scope, key);
    return;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // The action's own failure is what the client must hear; a claim left
  // behind frees itself once it is stale.
  try {
    // Logging can throw as well, hence its own try block.
    service_logger()->error("Could not release idempotency claim scope={}: {}", scope, failure);
  } catch (...) {
  }
}

}  // namespace idempotency_detail

// Text and payload are taken by value, so they stay in this coroutine's frame while the action is
// suspended; response_headers is a reference and must outlive the call.
boost::asio::awaitable<engine::RunRecord> execute_idempotent_run_action(
    store::Store& store, std::string scope, std::optional<std::string> key, nlohmann::json payload,
    std::function<boost::asio::awaitable<std::optional<engine::RunRecord>>()> action,
    Headers& response_headers) {
  // The payload lives in this frame; it is hashed before the call returns.
  co_return co_await execute_idempotent_model_action<engine::RunRecord>(
      store, std::move(scope), std::move(key), payload, std::move(action), response_headers,
      IdempotentRecordCodec<engine::RunRecord>{run_to_text, run_from_text});
}

}  // namespace veltrin::service
