#pragma once

#include "common/validation.hpp"
#include "providers/assignment_records.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {
class JsonReader;
}

namespace veltrin::providers {

inline constexpr std::size_t MIN_API_KEY_LENGTH = 8;
inline constexpr std::string_view API_KEY_ENV_PATTERN = "^[A-Z][A-Z0-9_]*$";
inline constexpr std::string_view PATCH_NULL_MESSAGE = "Omit unchanged fields instead of setting them to null";

class CredentialStore;

// The pass that lets the credential store, and nothing else, read a secret.
class CredentialStoreAccess {
  CredentialStoreAccess() = default;
  friend class CredentialStore;
  friend struct SecretStringTestAccess;  // the tests of the request records
};

// A provider key taken from a request. It cannot be printed, converted to
// text or written as JSON; its value is read only where it is handed to the
// credential store, so it cannot leak into a log, a record or a response.
class SecretString {
 public:
  explicit SecretString(std::string value) : value_(std::move(value)) {}

  const std::string& reveal(const CredentialStoreAccess&) const { return value_; }

 private:
  std::string value_;
};

// `^[A-Z][A-Z0-9_]*$`: the environment variable names a profile may refer to.
bool is_api_key_env_name(std::string_view name);

inline constexpr std::string_view SERVICE_VARIABLE_MESSAGE =
    "不能引用 Veltrin 自身的环境变量；VELTRIN_ 开头的变量只能是以 _API_KEY 结尾的 Provider 密钥变量";

// Whether a variable may be read as a provider key. The service's own secrets
// (the internal API token, desktop and remote tokens, reviewer secrets) live
// in VELTRIN_ variables; a profile naming one would send it to an outside host
// and reveal whether it is set, so only VELTRIN_ names ending in _API_KEY
// (the catalog's own key variables) may serve as keys.
bool may_hold_provider_key(std::string_view name);

// Body of profile creation. Unknown keys are refused.
struct ProviderCreate {
  std::string display_name;                                      // required
  ProviderType provider_type = ProviderType::openai_compatible;  // required
  ProtocolMode protocol_mode = ProtocolMode::auto_detect;
  std::string base_url;
  std::optional<std::string> api_key_env;  // matches API_KEY_ENV_PATTERN
  std::optional<SecretString> api_key;     // at least 8 characters
  std::string default_model;
  ReasoningEffort reasoning_effort = ReasoningEffort::high;
  double timeout_seconds = 30;  // 1 to 180
  int max_retries = 1;          // 0 to 4
  bool enabled = true;

  static ProviderCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// Body of a profile change: only the fields present change anything. Unknown
// keys are refused, so a profile's type can never change. A null is refused
// for every field but `api_key_env` (null clears the reference) and `api_key`
// (null changes nothing).
struct ProviderPatch {
  std::optional<std::string> display_name;
  std::optional<ProtocolMode> protocol_mode;
  std::optional<std::string> base_url;
  // Absent: unchanged. Present and null: clear the reference.
  std::optional<std::optional<std::string>> api_key_env;
  std::optional<SecretString> api_key;
  std::optional<std::string> default_model;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<double> timeout_seconds;
  std::optional<int> max_retries;
  std::optional<bool> enabled;

  static ProviderPatch from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

}  // namespace veltrin::providers
