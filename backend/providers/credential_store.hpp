#pragma once

// Provider keys: looked up when a model client is built, from the variable a
// profile names or from the operating system's credential store. Keys never
// enter the database, a record, a log line or a response.

#include "providers/provider_profile.hpp"
#include "providers/provider_requests.hpp"
#include "providers/secret_backend.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrin::providers {

// Service name of every provider key in the credential store; the account is
// the profile id.
inline constexpr std::string_view CREDENTIAL_SERVICE_NAME = "Veltrin Lab Provider Credentials";

inline constexpr std::string_view CREDENTIAL_READ_FAILED_MESSAGE =
    "无法读取系统凭据库，请检查 Keychain 或系统密钥服务。";
inline constexpr std::string_view CREDENTIAL_EMPTY_KEY_MESSAGE = "API Key 不能为空。";
inline constexpr std::string_view CREDENTIAL_WRITE_FAILED_MESSAGE =
    "无法写入系统凭据库，请检查 Keychain 或系统密钥服务。";
inline constexpr std::string_view CREDENTIAL_DELETE_FAILED_MESSAGE = "无法从系统凭据库删除 API Key。";

// The credential store could not do what was asked; what() is the user's
// text, which the provider routes answer with status 503.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of this process.
std::optional<std::string> process_environment(const std::string& name);

class CredentialStore {
 public:
  explicit CredentialStore(std::unique_ptr<SecretBackend> backend,
                           EnvironmentLookup environment = process_environment);

  // The key for `profile`, empty when it has none. The variable named by
  // `api_key_reference` wins when it holds more than white space; otherwise
  // the store is read, and only when the profile says a key was saved.
  // Throws CredentialStoreError when the store cannot be read.
  std::string get_provider_secret(const ProviderProfile& profile) const;

  // Stores `key` without its surrounding white space under the profile id,
  // replacing an earlier key. Throws CredentialStoreError for a blank key or
  // a store that cannot be written.
  void save_provider_secret(std::string_view provider_id, std::string_view key);

  // Removes the profile's key; a key that is not there is no failure.
  // Throws CredentialStoreError when the store refuses.
  void delete_provider_secret(std::string_view provider_id);

  // Saves a key taken from a request and marks the profile as having one;
  // the caller then saves the profile. No key: nothing happens.
  void apply_api_key(ProviderProfile& profile, const std::optional<SecretString>& key);

  // Whether a key is available for `profile`. A store that cannot be read
  // counts as no key: the caller then reports the missing credential.
  bool has_credential(const ProviderProfile& profile) const;

 private:
  std::unique_ptr<SecretBackend> backend_;
  EnvironmentLookup environment_;
};

// `has_credential` of `store` as the lookup run start and resumption take.
// The store must outlive the lookup.
CredentialLookup credential_lookup(const CredentialStore& store);

}  // namespace veltrin::providers
