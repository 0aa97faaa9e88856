#pragma once

#include "providers/model_backend.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace veltrin::providers {

// The backend for a provider profile (its JSON form, as runs keep it). The
// mock is built without looking at anything else in the profile.
std::shared_ptr<ModelBackend> build_backend(const nlohmann::json& profile);

}  // namespace veltrin::providers
