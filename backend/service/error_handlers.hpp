#pragma once

#include "service/http_types.hpp"

#include <exception>

namespace veltrin::service {

// The typed failures (ApiError, HttpError, ValidationError) as the error
// envelope; nothing when the failure is of another kind.
std::optional<Response> render_typed_failure(const Request& request, std::exception_ptr failure);

// Any other failure: logged on "veltrin.api" with the request id, answered 500
// with a fixed message. Nothing of the exception reaches the client.
Response render_unexpected_failure(const Request& request, std::exception_ptr failure);

}  // namespace veltrin::service
