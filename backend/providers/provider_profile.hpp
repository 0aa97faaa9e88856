#pragma once

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/validation.hpp"
#include "providers/assignment_records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::providers {

inline constexpr double MIN_PROVIDER_TIMEOUT_SECONDS = 1;
inline constexpr double MAX_PROVIDER_TIMEOUT_SECONDS = 180;
inline constexpr int MIN_PROVIDER_RETRIES = 0;
inline constexpr int MAX_PROVIDER_RETRIES = 4;

enum class ProviderType {
  ccswitch_local,     // the CC Switch routing proxy on this machine
  openai_official,    // the OpenAI API
  openai_compatible,  // any service speaking the OpenAI-compatible API
  mock,               // the offline demo backend
};

// Where a profile's `available_models` came from.
enum class ModelSource { none, recommended, provider, ccswitch_history, built_in, saved };

// What a service can do; clients and the settings pages consult these.
struct ProviderCapabilities {
  bool supports_responses = false;
  bool supports_chat_completions = true;
  bool supports_streaming = true;
  bool supports_structured_output = false;
  bool supports_tool_calling = false;
  bool supports_parallel_tool_calls = false;
  bool supports_usage = false;
  bool supports_model_listing = false;
  bool supports_hosted_web_search = false;
  bool supports_file_input = false;
  bool supports_vision = false;
  bool supports_reasoning_effort = false;

  static ProviderCapabilities from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// An API base address. Every trailing "/" is dropped whenever one is set, so
// clients can append "/chat/completions" without doubling the slash and two
// spellings of one address compare equal.
class BaseUrl {
 public:
  BaseUrl() = default;
  BaseUrl(std::string value);  // NOLINT(google-explicit-constructor): any text is an address
  BaseUrl(const char* value);  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return value_; }
  operator const std::string&() const { return value_; }  // NOLINT(google-explicit-constructor)
  bool empty() const { return value_.empty(); }

  friend bool operator==(const BaseUrl&, const BaseUrl&) = default;
  friend bool operator==(const BaseUrl& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

// One model service the seats can talk to. The key itself is never part of a
// profile: it lives in an environment variable or the credential store.
// Reading a stored profile ignores keys it does not know, so profiles saved by
// newer releases still load.
struct ProviderProfile {
  std::string id;                    // required; built-in ids are fixed, custom ones random UUIDs
  std::string preset_id = "custom";  // catalog entry the profile came from
  std::string display_name;          // required
  std::string description;
  std::string key_url;   // page where the user obtains a key
  std::string docs_url;
  ProviderType provider_type = ProviderType::openai_compatible;  // required
  ProtocolMode protocol_mode = ProtocolMode::auto_detect;
  BaseUrl base_url;
  // Name of an environment variable that may hold the key.
  std::optional<std::string> api_key_reference;
  // A key for this profile is in the credential store.
  bool credential_saved = false;
  bool supports_api_key = true;
  // A key is needed before testing, listing models or running seats.
  bool requires_api_key = false;
  std::string default_model = "veltrin-mock";
  ReasoningEffort reasoning_effort = ReasoningEffort::high;
  std::vector<std::string> available_models;
  ModelSource model_source = ModelSource::none;
  double timeout_seconds = 30;  // 1 to 180, per request
  int max_retries = 1;          // 0 to 4
  // User flag; stored and reported, run start does not consult it.
  bool enabled = true;
  // The profile the user chose as default.
  bool is_active = false;
  // The base address must be a loopback address.
  bool local_only = false;
  ProviderCapabilities capabilities;
  std::optional<Timestamp> last_health_check;
  std::optional<std::string> last_error;  // user-facing text of the last failure
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();

  static ProviderProfile from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ProviderProfile&, const ProviderProfile&) = default;
};

nlohmann::json to_json(const ProviderCapabilities& value);
// Every field, timestamps as ISO 8601 text and enumerations as their text:
// the stored payload and the form a run keeps as its provider snapshot.
nlohmann::json to_json(const ProviderProfile& value);

void validate(const ProviderProfile& value);

// Whether a key is available for a profile (environment or credential store).
using CredentialLookup = std::function<bool(const ProviderProfile& profile)>;

}  // namespace veltrin::providers

namespace veltrin {

template <>
struct EnumText<providers::ProviderType> {
  static constexpr std::array<std::string_view, 4> names{
      "ccswitch_local", "openai_official", "openai_compatible", "mock"};
};

template <>
struct EnumText<providers::ModelSource> {
  static constexpr std::array<std::string_view, 6> names{
      "none", "recommended", "provider", "ccswitch_history", "built_in", "saved"};
};

}  // namespace veltrin
