#pragma once

#include <stdexcept>
#include <string>

namespace veltrin::risk {

// A refusal of the high-risk control: the HTTP status, machine code and
// Chinese message the client hears unchanged.
class HighRiskError : public std::runtime_error {
 public:
  HighRiskError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}

  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  int status_;
  std::string code_;
};

}  // namespace veltrin::risk
