#pragma once

// The operating system's credential store as the rest of the back end sees
// it: one secret per (service, account) pair. Implementations speak to the
// platform's store; the credential layer above turns their failures into the
// messages users read.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrin::providers {

// The store itself failed: unreachable, locked, refused or too slow. Never
// raised for an entry that simply does not exist. The text describes the
// failure for diagnostics and never contains a secret.
class SecretBackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // The stored secret; nullopt when there is no such entry.
  virtual std::optional<std::string> get(std::string_view service, std::string_view account) = 0;

  // Creates the entry or replaces its secret.
  virtual void set(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // Answers whether an entry was removed; a missing entry is not a failure.
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace veltrin::providers
