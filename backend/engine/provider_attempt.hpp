#pragma once

// Runs store the attempt records the model clients produce.
#include "providers/provider_attempt.hpp"

namespace veltrin::engine {
using providers::ProviderAttempt;
using providers::bounded;
using providers::MAX_ATTEMPT_ROLE_LENGTH;
using providers::MAX_ATTEMPT_PROVIDER_ID_LENGTH;
using providers::MAX_ATTEMPT_PROVIDER_NAME_LENGTH;
using providers::MAX_ATTEMPT_MODEL_LENGTH;
using providers::MAX_ATTEMPT_ENDPOINT_LENGTH;
using providers::MAX_ATTEMPT_NUMBER;
using providers::MAX_UPSTREAM_REQUEST_ID_LENGTH;
using providers::MAX_ERROR_KIND_LENGTH;
}  // namespace veltrin::engine
