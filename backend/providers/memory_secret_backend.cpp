/*
 * Serves get, set and remove from a map keyed by service and account together; the call is counted
 * before the failure switch is tested, and the map is touched last.
 */
#include "providers/memory_secret_backend.hpp"

namespace veltrin::providers {

std::optional<std::string> MemorySecretBackend::get(std::string_view service, std::string_view account) {
  ++calls_;
  if (fail_get) throw SecretBackendError("memory credential store: reading is switched off");
  const auto found = entries_.find({std::string(service), std::string(account)});
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void MemorySecretBackend::set(std::string_view service, std::string_view account, std::string_view secret) {
  ++calls_;
  if (fail_set) throw SecretBackendError("memory credential store: writing is switched off");
  // Storing under an existing pair replaces its secret, so size() does not grow.
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
}

bool MemorySecretBackend::remove(std::string_view service, std::string_view account) {
  ++calls_;
  if (fail_remove) throw SecretBackendError("memory credential store: removing is switched off");
  // An absent pair erases 0 entries and gives false.
  return entries_.erase({std::string(service), std::string(account)}) > 0;
}

}  // namespace veltrin::providers
