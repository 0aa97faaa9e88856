#pragma once

#include "providers/model_backend.hpp"
#include "providers/openai_compatible_provider.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>

namespace veltrin::providers {

struct ProviderProfile;

// What building a real client needs besides the profile.
struct BackendContext {
  // The key for a profile, empty when none; may throw CredentialStoreError.
  // Unset: no key is sent.
  std::function<std::string(const ProviderProfile&)> secret;
  ClientSettings client;
};

// The backend for a provider profile (its JSON form, as runs keep it). The
// mock is built without looking at anything else in the profile; any other
// type gets the OpenAI-compatible client, whose construction checks the
// address and reads the key, so it can fail like a failed call.
std::shared_ptr<ModelBackend> build_backend(const nlohmann::json& profile, const BackendContext& context = {});
std::shared_ptr<ModelBackend> build_backend(const ProviderProfile& profile, const BackendContext& context);

}  // namespace veltrin::providers
