#pragma once

#include "risk/high_risk_error.hpp"
#include "service/api_error.hpp"

#include <utility>

namespace veltrin::service {

// Runs a call of the high-risk service, answering its refusals with their
// own status, code and message.
template <class Work>
auto high_risk_call(Work&& work) -> decltype(work()) {
  try {
    return std::forward<Work>(work)();
  } catch (const risk::HighRiskError& error) {
    throw ApiError(error.status(), error.code(), error.what());
  }
}

}  // namespace veltrin::service
