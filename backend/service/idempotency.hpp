#pragma once

// Runs a state-changing action at most once per scope and `Idempotency-Key`:
// a repeat of the same request gets the first response back, a repeat with a
// different body is refused, and a repeat while the first still runs is told
// to wait.

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrin::store {
class Store;
}

namespace veltrin::engine {
struct RunRecord;
}

namespace veltrin::service {

inline constexpr const char* IDEMPOTENCY_KEY_HEADER = "Idempotency-Key";
inline constexpr const char* IDEMPOTENCY_REPLAYED_HEADER = "Idempotency-Replayed";

// What a key must look like as a whole; is_valid_idempotency_key checks it.
inline constexpr const char* IDEMPOTENCY_KEY_PATTERN = "^[A-Za-z0-9._:-]{8,128}$";
inline constexpr std::size_t MIN_IDEMPOTENCY_KEY_LENGTH = 8;
inline constexpr std::size_t MAX_IDEMPOTENCY_KEY_LENGTH = 128;

bool is_valid_idempotency_key(std::string_view key);

// 64 lower-case hex digits over the canonical JSON of the payload, so equal
// payloads match whatever the order of their object keys.
std::string request_fingerprint(const nlohmann::json& payload);

// How the wrapper stores a result record and reads a stored one back.
template <class T>
struct IdempotentRecordCodec {
  std::string (*to_text)(const T&);
  T (*from_text)(const std::string&);
};

template <class T>
using IdempotentAction = std::function<boost::asio::awaitable<std::optional<T>>()>;

// Turns a replayed record into the answer, for routes that report a target's
// current state rather than the stored one.
template <class T>
using CachedResponseResolver = std::function<boost::asio::awaitable<T>(T)>;

namespace idempotency_detail {

// 404 for an action that found nothing to act on.
[[noreturn]] void throw_result_missing();

// The payload's fingerprint when a key is given; a request without a key is
// never compared, so its payload is not hashed.
std::string fingerprint_if_keyed(const std::optional<std::string>& key, const nlohmann::json& payload);

// Checks the key and claims it for this fingerprint, refusing a malformed key,
// a different request under the key and a request still running. Answers the
// stored response when the request is a replay, nothing when it is claimed.
std::optional<std::string> claim_or_replay(store::Store& store, const std::string& scope,
                                           const std::string& key, const std::string& fingerprint);

void complete(store::Store& store, const std::string& scope, const std::string& key,
              const std::string& response_json);

// Releases the claim after a failure without masking that failure.
void abandon(store::Store& store, const std::string& scope, const std::string& key) noexcept;

template <class T>
boost::asio::awaitable<T> run_idempotent(store::Store& store, std::string scope, std::optional<std::string> key,
                                         std::string fingerprint, IdempotentAction<T> action,
                                         Headers& response_headers, IdempotentRecordCodec<T> codec,
                                         CachedResponseResolver<T> resolve_cached) {
  if (!key || key->empty()) {
    std::optional<T> result = co_await action();
    if (!result) throw_result_missing();
    co_return std::move(*result);
  }

  if (std::optional<std::string> stored = claim_or_replay(store, scope, *key, fingerprint)) {
    T record = codec.from_text(*stored);
    if (resolve_cached) record = co_await resolve_cached(std::move(record));
    response_headers.set(IDEMPOTENCY_REPLAYED_HEADER, "true");
    co_return record;
  }

  try {
    std::optional<T> result = co_await action();
    if (!result) throw_result_missing();
    complete(store, scope, *key, codec.to_text(*result));
    response_headers.set(IDEMPOTENCY_REPLAYED_HEADER, "false");
    co_return std::move(*result);
  } catch (...) {
    abandon(store, scope, *key);
    throw;
  }
}

}  // namespace idempotency_detail

// Runs `action` under the key, if one is given. Sets `Idempotency-Replayed`
// on `response_headers` for a keyed request that succeeds. A failure of the
// action reaches the caller unchanged and frees the key again. The payload is
// only read before this returns; `response_headers` must outlive the await.
template <class T>
boost::asio::awaitable<T> execute_idempotent_model_action(
    store::Store& store, std::string scope, std::optional<std::string> key, const nlohmann::json& payload,
    IdempotentAction<T> action, Headers& response_headers, IdempotentRecordCodec<T> codec,
    CachedResponseResolver<T> resolve_cached = nullptr) {
  std::string fingerprint = idempotency_detail::fingerprint_if_keyed(key, payload);
  return idempotency_detail::run_idempotent<T>(store, std::move(scope), std::move(key), std::move(fingerprint),
                                               std::move(action), response_headers, codec,
                                               std::move(resolve_cached));
}

// The wrapper for actions on a run: the result is the run record as stored
// when the action first answered.
boost::asio::awaitable<engine::RunRecord> execute_idempotent_run_action(
    store::Store& store, std::string scope, std::optional<std::string> key, nlohmann::json payload,
    std::function<boost::asio::awaitable<std::optional<engine::RunRecord>>()> action,
    Headers& response_headers);

}  // namespace veltrin::service
