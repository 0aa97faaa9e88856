/*
 * Converts provider profiles and their capability flags to and from JSON, and normalizes base
 * URLs. Reading is lenient: a profile needs only its id, display name and type, and other missing
 * fields keep their defaults. Writing is complete: each field is put out, with null for a health
 * check that has not happened. A base URL passes through BaseUrl on the way in, so it is already
 * trimmed when it is written again.
 */
#include "providers/provider_profile.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::providers {

namespace {

// Removes every slash at the end, not just one: "/v1//" becomes "/v1", and a text made only of
// slashes becomes empty. Paths such as "/responses" can then be appended without doubling the
// slash.
std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

// All text enters through this constructor, so a stored value never ends in a slash, and two
// spellings that differ only there hold the same text.
BaseUrl::BaseUrl(std::string value) : value_(without_trailing_slashes(std::move(value))) {}

// Lets literals be assigned directly and delegates, so they are trimmed as well. The pointer must
// not be null, as std::string cannot be built from one.
BaseUrl::BaseUrl(const char* value) : BaseUrl(std::string(value)) {}

ProviderCapabilities ProviderCapabilities::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderCapabilities v;
  ObjectFields f(j, r, at);
  // Every flag is optional, and a missing one keeps its default. A new flag therefore needs a
  // default that suits records without it, and a line both here and in to_json, or its value is
  // lost on the way through storage.
  f.optional("supports_responses", v.supports_responses);
  f.optional("supports_chat_completions", v.supports_chat_completions);
  f.optional("supports_streaming", v.supports_streaming);
  f.optional("supports_structured_output", v.supports_structured_output);
  f.optional("supports_tool_calling", v.supports_tool_calling);
  f.optional("supports_parallel_tool_calls", v.supports_parallel_tool_calls);
  f.optional("supports_usage", v.supports_usage);
  f.optional("supports_model_listing", v.supports_model_listing);
  f.optional("supports_hosted_web_search", v.supports_hosted_web_search);
  f.optional("supports_file_input", v.supports_file_input);
  f.optional("supports_vision", v.supports_vision);
  f.optional("supports_reasoning_effort", v.supports_reasoning_effort);
  return v;
}

nlohmann::json to_json(const ProviderCapabilities& v) {
  nlohmann::json j = nlohmann::json::object();
  j["supports_responses"] = v.supports_responses;
  j["supports_chat_completions"] = v.supports_chat_completions;
  j["supports_streaming"] = v.supports_streaming;
  j["supports_structured_output"] = v.supports_structured_output;
  j["supports_tool_calling"] = v.supports_tool_calling;
  j["supports_parallel_tool_calls"] = v.supports_parallel_tool_calls;
  j["supports_usage"] = v.supports_usage;
  j["supports_model_listing"] = v.supports_model_listing;
  j["supports_hosted_web_search"] = v.supports_hosted_web_search;
  j["supports_file_input"] = v.supports_file_input;
  j["supports_vision"] = v.supports_vision;
  j["supports_reasoning_effort"] = v.supports_reasoning_effort;
  return j;
}

ProviderProfile ProviderProfile::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderProfile v;
  ObjectFields f(j, r, at);
  // The id must be present, but neither its length nor its uniqueness is checked here; uniqueness
  // is a matter for ProviderMap.
  f.required("id", v.id);
  f.optional("preset_id", v.preset_id);
  f.required("display_name", v.display_name);
  f.optional("description", v.description);
  f.optional("key_url", v.key_url);
  f.optional("docs_url", v.docs_url);
  f.required("provider_type", v.provider_type);
  f.optional("protocol_mode", v.protocol_mode);
  // Read as plain text first, so that the assignment goes through BaseUrl and trims it. If the key
  // is missing, the default base URL stays.
  std::string base_url;
  if (f.optional("base_url", base_url)) v.base_url = std::move(base_url);
  f.optional("api_key_reference", v.api_key_reference);
  f.optional("credential_saved", v.credential_saved);
  f.optional("supports_api_key", v.supports_api_key);
  f.optional("requires_api_key", v.requires_api_key);
  f.optional("default_model", v.default_model);
  f.optional("reasoning_effort", v.reasoning_effort);
  f.optional("available_models", v.available_models);
  f.optional("model_source", v.model_source);
  // The range is checked only when a value was read; the default is taken as it stands.
  if (f.optional("timeout_seconds", v.timeout_seconds)) {
    check_range(f, "timeout_seconds", v.timeout_seconds, MIN_PROVIDER_TIMEOUT_SECONDS, MAX_PROVIDER_TIMEOUT_SECONDS);
  }
  if (f.optional("max_retries", v.max_retries)) {
    check_range(f, "max_retries", v.max_retries, MIN_PROVIDER_RETRIES, MAX_PROVIDER_RETRIES);
  }
  f.optional("enabled", v.enabled);
  f.optional("is_active", v.is_active);
  f.optional("local_only", v.local_only);
  f.optional("capabilities", v.capabilities);
  f.optional("last_health_check", v.last_health_check);
  f.optional("last_error", v.last_error);
  f.optional("created_at", v.created_at);
  f.optional("updated_at", v.updated_at);
  // Unknown keys are not refused, as reject_unknown is not called. A misspelled optional key thus
  // leaves the default in place, unlike in Preferences, where it is an error.
  return v;
}

nlohmann::json to_json(const ProviderProfile& v) {
  // Filled member by member: every run snapshots its seats' providers, and a
  // nested initializer list copies each value twice.
  nlohmann::json j = nlohmann::json::object();
  // The keys must match those in from_json letter for letter. Since most fields are optional
  // there, a mismatch would not fail but would quietly bring back the default on the next read.
  j["id"] = v.id;
  j["preset_id"] = v.preset_id;
  j["display_name"] = v.display_name;
  j["description"] = v.description;
  j["key_url"] = v.key_url;
  j["docs_url"] = v.docs_url;
  j["provider_type"] = enum_json(v.provider_type);
  j["protocol_mode"] = enum_json(v.protocol_mode);
  j["base_url"] = v.base_url.str();
  // Only the reference to the key is written; the profile has no field for the key itself, and
  // credential_saved is a mere flag.
  j["api_key_reference"] = optional_json(v.api_key_reference);
  j["credential_saved"] = v.credential_saved;
  j["supports_api_key"] = v.supports_api_key;
  j["requires_api_key"] = v.requires_api_key;
  j["default_model"] = v.default_model;
  j["reasoning_effort"] = enum_json(v.reasoning_effort);
  j["available_models"] = v.available_models;
  j["model_source"] = enum_json(v.model_source);
  j["timeout_seconds"] = v.timeout_seconds;
  j["max_retries"] = v.max_retries;
  j["enabled"] = v.enabled;
  j["is_active"] = v.is_active;
  j["local_only"] = v.local_only;
  j["capabilities"] = to_json(v.capabilities);
  // The timestamp is optional and is dereferenced only when set; a default-built json value is
  // null.
  j["last_health_check"] = v.last_health_check ? timestamp_json(*v.last_health_check) : nlohmann::json();
  j["last_error"] = optional_json(v.last_error);
  j["created_at"] = timestamp_json(v.created_at);
  j["updated_at"] = timestamp_json(v.updated_at);
  return j;
}

void validate(const ProviderProfile& value) { validate_by_reading(value); }

}  // namespace veltrin::providers
