/*
 * Reads the JSON bodies of profile creation and profile change into typed records. Each field goes
 * through a shared reader that counts failures, so parsing carries on after a bad field and the
 * returned record may be used only when the reader reports no error. Both bodies share the same
 * checks for key variable names, key length, timeout and retries.
 */
#include "providers/provider_requests.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::providers {

namespace {

// A name gets at most one error: `my_key` breaks the pattern, while `VELTRIN_TOKEN` matches it and
// is refused by the second test. A null name passes.
void check_api_key_env(ObjectFields& f, const std::optional<std::string>& name) {
  if (name && !is_api_key_env_name(*name)) {
    f.fail("api_key_env", "应匹配格式 " + std::string(API_KEY_ENV_PATTERN), "string_pattern_mismatch");
  } else if (name && !may_hold_provider_key(*name)) {
    f.fail("api_key_env", std::string(SERVICE_VARIABLE_MESSAGE), "value_error");
  }
}

// The key is read into plain text only long enough to be checked and wrapped.
void read_api_key(ObjectFields& f, std::optional<SecretString>& out) {
  std::optional<std::string> text;
  // An absent or null key leaves `out` empty, which a patch reads as no change.
  if (!f.optional("api_key", text) || !text) return;
  // Length is counted in code points, not bytes, so four two-byte characters make 4 and are
  // refused although they fill 8 bytes.
  if (code_point_count(*text) < MIN_API_KEY_LENGTH) {
    f.fail("api_key", "长度不能少于 " + std::to_string(MIN_API_KEY_LENGTH) + " 个字符", "string_too_short");
    return;
  }
  out.emplace(std::move(*text));
}

void check_timeout(ObjectFields& f, double value) {
  check_range(f, "timeout_seconds", value, MIN_PROVIDER_TIMEOUT_SECONDS, MAX_PROVIDER_TIMEOUT_SECONDS);
}

void check_retries(ObjectFields& f, int value) {
  check_range(f, "max_retries", value, MIN_PROVIDER_RETRIES, MAX_PROVIDER_RETRIES);
}

}  // namespace

bool is_api_key_env_name(std::string_view name) {
  // The empty test must come before `front()`. `OPENAI_KEY2` passes; `_KEY` and `2KEY` fail here.
  if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool may_hold_provider_key(std::string_view name) {
  return !name.starts_with("VELTRIN_") || name.ends_with("_API_KEY");
}

ProviderCreate ProviderCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderCreate v;
  ObjectFields f(j, r, at);
  f.required("display_name", v.display_name);
  f.required("provider_type", v.provider_type);
  f.optional("protocol_mode", v.protocol_mode);
  f.optional("base_url", v.base_url);
  if (f.optional("api_key_env", v.api_key_env)) check_api_key_env(f, v.api_key_env);
  read_api_key(f, v.api_key);
  f.optional("default_model", v.default_model);
  f.optional("reasoning_effort", v.reasoning_effort);
  // The record's own defaults, 30 seconds and 1 retry, lie inside the ranges, so absent values
  // need no check.
  if (f.optional("timeout_seconds", v.timeout_seconds)) check_timeout(f, v.timeout_seconds);
  if (f.optional("max_retries", v.max_retries)) check_retries(f, v.max_retries);
  f.optional("enabled", v.enabled);
  f.reject_unknown();
  return v;
}

ProviderPatch ProviderPatch::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderPatch v;
  ObjectFields f(j, r, at);
  read_present(f, PATCH_NULL_MESSAGE, "display_name", v.display_name);
  read_present(f, PATCH_NULL_MESSAGE, "protocol_mode", v.protocol_mode);
  read_present(f, PATCH_NULL_MESSAGE, "base_url", v.base_url);
  if (f.has("api_key_env")) {
    std::optional<std::string> name;
    // Comparing error counts keeps a refused name from being stored. A null adds no error and is
    // stored as a present but empty inner value, which means clear.
    const std::size_t errors = r.error_count();
    if (f.optional("api_key_env", name)) check_api_key_env(f, name);
    if (r.error_count() == errors) v.api_key_env = std::move(name);
  }
  read_api_key(f, v.api_key);
  read_present(f, PATCH_NULL_MESSAGE, "default_model", v.default_model);
  read_present(f, PATCH_NULL_MESSAGE, "reasoning_effort", v.reasoning_effort);
  if (read_present(f, PATCH_NULL_MESSAGE, "timeout_seconds", v.timeout_seconds)) check_timeout(f, *v.timeout_seconds);
  if (read_present(f, PATCH_NULL_MESSAGE, "max_retries", v.max_retries)) check_retries(f, *v.max_retries);
  read_present(f, PATCH_NULL_MESSAGE, "enabled", v.enabled);
  f.reject_unknown();
  return v;
}

}  // namespace veltrin::providers
