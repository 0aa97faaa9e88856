#include "providers/provider_profile.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::providers {

namespace {

std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

BaseUrl::BaseUrl(std::string value) : value_(without_trailing_slashes(std::move(value))) {}

BaseUrl::BaseUrl(const char* value) : BaseUrl(std::string(value)) {}

ProviderCapabilities ProviderCapabilities::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderCapabilities v;
  ObjectFields f(j, r, at);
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
  return {
      {"supports_responses", v.supports_responses},
      {"supports_chat_completions", v.supports_chat_completions},
      {"supports_streaming", v.supports_streaming},
      {"supports_structured_output", v.supports_structured_output},
      {"supports_tool_calling", v.supports_tool_calling},
      {"supports_parallel_tool_calls", v.supports_parallel_tool_calls},
      {"supports_usage", v.supports_usage},
      {"supports_model_listing", v.supports_model_listing},
      {"supports_hosted_web_search", v.supports_hosted_web_search},
      {"supports_file_input", v.supports_file_input},
      {"supports_vision", v.supports_vision},
      {"supports_reasoning_effort", v.supports_reasoning_effort},
  };
}

ProviderProfile ProviderProfile::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProviderProfile v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.optional("preset_id", v.preset_id);
  f.required("display_name", v.display_name);
  f.optional("description", v.description);
  f.optional("key_url", v.key_url);
  f.optional("docs_url", v.docs_url);
  f.required("provider_type", v.provider_type);
  f.optional("protocol_mode", v.protocol_mode);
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
  return v;
}

nlohmann::json to_json(const ProviderProfile& v) {
  return {
      {"id", v.id},
      {"preset_id", v.preset_id},
      {"display_name", v.display_name},
      {"description", v.description},
      {"key_url", v.key_url},
      {"docs_url", v.docs_url},
      {"provider_type", enum_json(v.provider_type)},
      {"protocol_mode", enum_json(v.protocol_mode)},
      {"base_url", v.base_url.str()},
      {"api_key_reference", optional_json(v.api_key_reference)},
      {"credential_saved", v.credential_saved},
      {"supports_api_key", v.supports_api_key},
      {"requires_api_key", v.requires_api_key},
      {"default_model", v.default_model},
      {"reasoning_effort", enum_json(v.reasoning_effort)},
      {"available_models", v.available_models},
      {"model_source", enum_json(v.model_source)},
      {"timeout_seconds", v.timeout_seconds},
      {"max_retries", v.max_retries},
      {"enabled", v.enabled},
      {"is_active", v.is_active},
      {"local_only", v.local_only},
      {"capabilities", to_json(v.capabilities)},
      {"last_health_check", v.last_health_check ? timestamp_json(*v.last_health_check) : nlohmann::json()},
      {"last_error", optional_json(v.last_error)},
      {"created_at", timestamp_json(v.created_at)},
      {"updated_at", timestamp_json(v.updated_at)},
  };
}

void validate(const ProviderProfile& value) { validate_by_reading(value); }

}  // namespace veltrin::providers
