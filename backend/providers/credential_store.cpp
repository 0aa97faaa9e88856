/*
 * Looks up, saves and removes provider keys, preferring an environment variable to the secret
 * backend when reading. A SecretBackendError from the backend is replaced by a
 * CredentialStoreError with a fixed text, so the backend's own message goes no further.
 */
#include "providers/credential_store.hpp"

#include "common/text.hpp"

#include <utility>

namespace veltrin::providers {

std::optional<std::string> process_environment(const std::string& name) { return env_value(name.c_str()); }

CredentialStore::CredentialStore(std::unique_ptr<SecretBackend> backend, EnvironmentLookup environment)
    : backend_(std::move(backend)), environment_(std::move(environment)) {}

std::string CredentialStore::get_provider_secret(const ProviderProfile& profile) const {
  // A reference that may_hold_provider_key refuses is never looked up; the search goes on to the
  // store, as it does for an unset or blank variable.
  if (profile.api_key_reference && !profile.api_key_reference->empty() &&
      may_hold_provider_key(*profile.api_key_reference)) {
    if (const std::optional<std::string> value = environment_(*profile.api_key_reference)) {
      const std::string_view key = trim(*value);
      // The key is a view into value, so it is copied before value goes away.
      if (!key.empty()) return std::string(key);
    }
  }
  if (!profile.credential_saved) return {};
  try {
    // A profile marked as saved whose entry is gone yields an empty key, not an error.
    return backend_->get(CREDENTIAL_SERVICE_NAME, profile.id).value_or(std::string());
  } catch (const SecretBackendError&) {
    throw CredentialStoreError(std::string(CREDENTIAL_READ_FAILED_MESSAGE));
  }
}

void CredentialStore::save_provider_secret(std::string_view provider_id, std::string_view key) {
  const std::string_view trimmed = trim(key);
  if (trimmed.empty()) throw CredentialStoreError(std::string(CREDENTIAL_EMPTY_KEY_MESSAGE));
  try {
    backend_->set(CREDENTIAL_SERVICE_NAME, provider_id, trimmed);
  } catch (const SecretBackendError&) {
    throw CredentialStoreError(std::string(CREDENTIAL_WRITE_FAILED_MESSAGE));
  }
}

void CredentialStore::delete_provider_secret(std::string_view provider_id) {
  try {
    backend_->remove(CREDENTIAL_SERVICE_NAME, provider_id);
  } catch (const SecretBackendError&) {
    throw CredentialStoreError(std::string(CREDENTIAL_DELETE_FAILED_MESSAGE));
  }
}

void CredentialStore::apply_api_key(ProviderProfile& profile, const std::optional<SecretString>& key) {
  if (!key) return;
  // Saving comes first: if it throws, credential_saved keeps its earlier value.
  save_provider_secret(profile.id, key->reveal(CredentialStoreAccess{}));
  profile.credential_saved = true;
}

bool CredentialStore::has_credential(const ProviderProfile& profile) const {
  try {
    return !get_provider_secret(profile).empty();
  } catch (const CredentialStoreError&) {
    return false;
  }
}

CredentialLookup credential_lookup(const CredentialStore& store) {
  return [&store](const ProviderProfile& profile) { return store.has_credential(profile); };
}

}  // namespace veltrin::providers
