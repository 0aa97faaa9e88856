#pragma once

#include "service/http_types.hpp"

#include <exception>
#include <optional>
#include <string>

namespace veltrin::service {

inline constexpr const char* REQUEST_ID_HEADER = "X-Veltrin-Request-ID";
inline constexpr const char* INTERNAL_ERROR_MESSAGE =
    "服务暂时无法完成请求，请使用排错编号查看诊断信息。";
inline constexpr const char* FALLBACK_HTTP_ERROR_MESSAGE = "请求无法完成。";

// An expected refusal with its own status, machine code and user message.
class ApiError : public std::exception {
 public:
  ApiError(int status_code, std::string code, std::string message)
      : status_code_(status_code), code_(std::move(code)), message_(std::move(message)) {}

  int status_code() const { return status_code_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int status_code_;
  std::string code_;
  std::string message_;
};

// A plain HTTP failure raised by a route: the code follows from the status.
// A missing detail stands for one that was not text.
class HttpError : public std::exception {
 public:
  HttpError(int status_code, std::optional<std::string> detail, Headers headers = {})
      : status_code_(status_code), detail_(std::move(detail)), headers_(std::move(headers)) {}

  int status_code() const { return status_code_; }
  const std::optional<std::string>& detail() const { return detail_; }
  const Headers& headers() const { return headers_; }
  const char* what() const noexcept override {
    return detail_ ? detail_->c_str() : FALLBACK_HTTP_ERROR_MESSAGE;
  }

 private:
  int status_code_;
  std::optional<std::string> detail_;
  Headers headers_;
};

// The machine code of a plain HTTP error of this status.
const char* status_error_code(int status);

// A fresh request id: a random UUID version 4 as 32 lower-case hex digits.
std::string new_request_id();

// The error envelope {detail, error: {code, message, request_id}} with the
// request-id header, which wins over an extra header of the same name.
Response error_response(const Request& request, int status, std::string_view code,
                        std::string_view message, const Headers& extra_headers = {});

}  // namespace veltrin::service
