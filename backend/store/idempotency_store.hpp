#pragma once

// Claims, completions and abandonments of idempotency keys: the rows of
// `idempotent_operations`, one per (scope, key).

#include "common/clock.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::store {

class Store;

// How long an unfinished claim blocks its key. A process that stopped during
// an action leaves its claim behind; after this long the next request with the
// same body may take it over.
inline constexpr std::chrono::minutes IDEMPOTENCY_STALE_WINDOW{15};

enum class IdempotencyState {
  claimed,      // the caller owns the key now and must complete or abandon it
  conflict,     // the key is bound to a different request
  cached,       // the key's request has completed; its response is at hand
  in_progress,  // the key's request is still running elsewhere
};

// The answer of a claim. `response_json` is present only when `cached`.
struct IdempotencyClaim {
  IdempotencyState state;
  std::optional<std::string> response_json;
};

// Decides and records the claim in one immediate transaction, so two requests
// with the same key cannot both be `claimed`. The hash is compared first: a
// different request is a conflict even after the key completed. A stored time
// without an offset is taken as UTC; an unreadable one as `now`.
IdempotencyClaim claim_idempotent_operation(Store& store, std::string_view scope, std::string_view key,
                                            std::string_view request_hash,
                                            Timestamp::duration stale_window = IDEMPOTENCY_STALE_WINDOW,
                                            Timestamp now = utc_now());

// Stores the response of a claimed key for good.
void complete_idempotent_operation(Store& store, std::string_view scope, std::string_view key,
                                   std::string_view response_json, Timestamp now = utc_now());

// Releases an unfinished claim so the key can be used again at once; a
// completed key is never released.
void abandon_idempotent_operation(Store& store, std::string_view scope, std::string_view key);

}  // namespace veltrin::store
