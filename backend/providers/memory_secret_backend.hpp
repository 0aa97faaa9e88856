#pragma once

#include "providers/secret_backend.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace veltrin::providers {

// A credential store held in memory, for tests. Each operation can be made to
// fail, so callers can exercise their handling of an unusable store.
class MemorySecretBackend : public SecretBackend {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view secret) override;
  bool remove(std::string_view service, std::string_view account) override;

  // While set, the operation throws SecretBackendError and changes nothing.
  bool fail_get = false;
  bool fail_set = false;
  bool fail_remove = false;

  // Every call, failed or not, so tests can tell whether the store was consulted.
  int calls() const { return calls_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  int calls_ = 0;
};

}  // namespace veltrin::providers
