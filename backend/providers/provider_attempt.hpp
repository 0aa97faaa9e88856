#pragma once

#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace veltrin {
class JsonReader;
}

namespace veltrin::providers {

inline constexpr std::size_t MAX_ATTEMPT_ROLE_LENGTH = 40;
inline constexpr std::size_t MAX_ATTEMPT_PROVIDER_ID_LENGTH = 80;
inline constexpr std::size_t MAX_ATTEMPT_PROVIDER_NAME_LENGTH = 120;
inline constexpr std::size_t MAX_ATTEMPT_MODEL_LENGTH = 200;
inline constexpr std::size_t MAX_ATTEMPT_ENDPOINT_LENGTH = 120;
inline constexpr int MAX_ATTEMPT_NUMBER = 20;
inline constexpr std::size_t MAX_UPSTREAM_REQUEST_ID_LENGTH = 300;
inline constexpr std::size_t MAX_ERROR_KIND_LENGTH = 120;

// Metadata of one request sent to a model service. It never holds prompts,
// answers or credentials, so it can be stored and shown as it is.
struct ProviderAttempt {
  std::string role;           // seat id or "finalizer"; at most 40 characters
  std::string provider_id;    // required, 1 to 80 characters
  std::string provider_name;  // required, 1 to 120 characters
  std::string model;          // required, 1 to 200 characters
  std::string endpoint;       // required, 1 to 120 characters: "/responses" or "/chat/completions"
  int attempt = 1;            // required, 1 to 20: the try within one call
  std::optional<int> status_code;  // 100 to 599; none when no reply came
  std::int64_t duration_ms = 0;    // at least 0
  std::optional<std::string> upstream_request_id;  // at most 300 characters
  // "http_<status>" for replies of 400 and above, the transport failure's kind
  // when no reply came, "timeout" when the wait for the seat ran out.
  std::optional<std::string> error_kind;  // at most 120 characters

  static ProviderAttempt from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ProviderAttempt&, const ProviderAttempt&) = default;
};

nlohmann::json to_json(const ProviderAttempt& value);
void validate(const ProviderAttempt& value);

// The attempt cut to the record's bounds. Attempts are built from upstream
// replies and provider settings, whose texts may run longer than the record
// keeps; a stored run must always read back.
ProviderAttempt bounded(ProviderAttempt attempt);

}  // namespace veltrin::providers
