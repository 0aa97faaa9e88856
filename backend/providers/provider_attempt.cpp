/*
 * Converts the record of one model request to and from JSON, and trims freshly built records until
 * they fit. from_json reports a value outside its limits, while bounded repairs the same value by
 * cutting, clamping or dropping it. Both use the same constants, so a limit changed for one
 * changes for the other, and what bounded returns passes the checks in from_json.
 */
#include "providers/provider_attempt.hpp"

#include "common/json_record_reader.hpp"

#include <algorithm>

namespace veltrin::providers {

namespace {
// Shared by from_json and bounded, so a status that bounded keeps is one that from_json accepts.
constexpr int MIN_STATUS_CODE = 100;
constexpr int MAX_STATUS_CODE = 599;

// A required text that came out empty still names something.
constexpr const char* UNKNOWN = "unknown";

// Counts UTF-8 characters, not bytes, and cuts only at the start of a character, so a multi-byte
// character is never split.
void cut(std::string& text, std::size_t max_characters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // With a limit of 2, a text whose characters take 1, 2 and 3 bytes meets its third character
    // at byte 3 and is cut to 3 bytes. A text of exactly the limit never gets here and stays
    // whole.
    if (characters++ == max_characters) {
      text.resize(i);
      return;
    }
  }
}

void cut_required(std::string& text, std::size_t max_characters) {
  // Filled in before the cut, because the reader demands at least one character in these fields.
  if (text.empty()) text = UNKNOWN;
  cut(text, max_characters);
}

}  // namespace

ProviderAttempt ProviderAttempt::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderAttempt v;
  ObjectFields f(j, r, at);
  // The role may be missing or empty, so it has an upper limit only.
  if (f.optional("role", v.role)) check_max_length(f, "role", v.role, MAX_ATTEMPT_ROLE_LENGTH);
  if (f.required("provider_id", v.provider_id)) {
    check_length(f, "provider_id", v.provider_id, 1, MAX_ATTEMPT_PROVIDER_ID_LENGTH);
  }
  if (f.required("provider_name", v.provider_name)) {
    check_length(f, "provider_name", v.provider_name, 1, MAX_ATTEMPT_PROVIDER_NAME_LENGTH);
  }
  if (f.required("model", v.model)) check_length(f, "model", v.model, 1, MAX_ATTEMPT_MODEL_LENGTH);
  if (f.required("endpoint", v.endpoint)) {
    check_length(f, "endpoint", v.endpoint, 1, MAX_ATTEMPT_ENDPOINT_LENGTH);
  }
  if (f.required("attempt", v.attempt)) check_range(f, "attempt", v.attempt, 1, MAX_ATTEMPT_NUMBER);
  // The second test guards the dereference, since the field may hold no value even after it was
  // read.
  if (f.optional("status_code", v.status_code) && v.status_code) {
    check_range(f, "status_code", *v.status_code, MIN_STATUS_CODE, MAX_STATUS_CODE);
  }
  if (f.optional("duration_ms", v.duration_ms)) check_at_least(f, "duration_ms", v.duration_ms, std::int64_t{0});
  if (f.optional("upstream_request_id", v.upstream_request_id) && v.upstream_request_id) {
    check_max_length(f, "upstream_request_id", *v.upstream_request_id, MAX_UPSTREAM_REQUEST_ID_LENGTH);
  }
  if (f.optional("error_kind", v.error_kind) && v.error_kind) {
    check_max_length(f, "error_kind", *v.error_kind, MAX_ERROR_KIND_LENGTH);
  }
  return v;
}

nlohmann::json to_json(const ProviderAttempt& v) {
  nlohmann::json j = nlohmann::json::object();
  j["role"] = v.role;
  j["provider_id"] = v.provider_id;
  j["provider_name"] = v.provider_name;
  j["model"] = v.model;
  j["endpoint"] = v.endpoint;
  j["attempt"] = v.attempt;
  // The key is written even when there is no status, so every stored attempt has the same set of
  // keys.
  j["status_code"] = optional_json(v.status_code);
  j["duration_ms"] = v.duration_ms;
  j["upstream_request_id"] = optional_json(v.upstream_request_id);
  j["error_kind"] = optional_json(v.error_kind);
  return j;
}

void validate(const ProviderAttempt& value) { validate_by_reading(value); }

ProviderAttempt bounded(ProviderAttempt v) {
  cut(v.role, MAX_ATTEMPT_ROLE_LENGTH);
  cut_required(v.provider_id, MAX_ATTEMPT_PROVIDER_ID_LENGTH);
  cut_required(v.provider_name, MAX_ATTEMPT_PROVIDER_NAME_LENGTH);
  cut_required(v.model, MAX_ATTEMPT_MODEL_LENGTH);
  cut_required(v.endpoint, MAX_ATTEMPT_ENDPOINT_LENGTH);
  // An attempt of 0 becomes 1 and one of 35 becomes 20.
  v.attempt = std::clamp(v.attempt, 1, MAX_ATTEMPT_NUMBER);
  // A status outside the range is dropped, not clamped: turning 700 into 599 would record a reply
  // that never came.
  if (v.status_code && (*v.status_code < MIN_STATUS_CODE || *v.status_code > MAX_STATUS_CODE)) v.status_code.reset();
  v.duration_ms = std::max<std::int64_t>(v.duration_ms, 0);
  // Optional texts are only cut; an absent or empty one is not replaced by the placeholder.
  if (v.upstream_request_id) cut(*v.upstream_request_id, MAX_UPSTREAM_REQUEST_ID_LENGTH);
  if (v.error_kind) cut(*v.error_kind, MAX_ERROR_KIND_LENGTH);
  return v;
}

}  // namespace veltrin::providers
