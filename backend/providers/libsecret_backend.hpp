#pragma once

#include "providers/secret_backend.hpp"

#include <chrono>

namespace veltrin::providers {

// Longest wait for one call to the Secret Service. The event loop waits with
// it, so the bound stays short; it still leaves a moment to answer an unlock
// prompt of the keyring.
inline constexpr std::chrono::milliseconds DEFAULT_SECRET_SERVICE_TIMEOUT{10'000};

// The freedesktop.org Secret Service (GNOME Keyring, KWallet and others),
// reached over the D-Bus session bus through libsecret. Entries carry the
// attributes "service" and "account".
//
// Calls block the calling thread, never longer than the timeout: a missing
// session bus or secret service fails at once, an unresponsive one is given
// up when the time is over. Either way SecretBackendError is thrown; there is
// no fallback to any other place.
class LibsecretBackend : public SecretBackend {
 public:
  explicit LibsecretBackend(std::chrono::milliseconds timeout = DEFAULT_SECRET_SERVICE_TIMEOUT);

  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view secret) override;
  bool remove(std::string_view service, std::string_view account) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace veltrin::providers
