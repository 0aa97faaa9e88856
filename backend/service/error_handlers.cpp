/*
 * Turns a captured exception into an HTTP error answer. render_typed_failure rethrows the pointer
 * to match it against the known error types and yields nullopt for the rest, which
 * render_unexpected_failure can then log in detail and answer with a fixed 500.
 */
#include "service/error_handlers.hpp"

#include "common/stored_record_error.hpp"
#include "common/validation.hpp"
#include "service/api_error.hpp"
#include "service/logging.hpp"

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace veltrin::service {

namespace {

std::string demangled(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
  // the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return demangled(typeid(error)) + ": " + error.what();
  } catch (...) {
    // Covers thrown values outside std::exception: throw 42 is logged as "int". The type can be
    // null for a foreign exception.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangled(*type) : std::string("unknown exception");
  }
}

}  // namespace

std::optional<Response> render_typed_failure(const Request& request, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiError& error) {
    return error_response(request, error.status_code(), error.code(), error.message());
  } catch (const HttpError& error) {
    const std::string message = error.detail().value_or(FALLBACK_HTTP_ERROR_MESSAGE);
    // The error's own headers travel with the answer; a missing detail has already been replaced
    // by the fallback text.
    return error_response(request, error.status_code(), status_error_code(error.status_code()), message,
                          error.headers());
  } catch (const ValidationError& error) {
    return error_response(request, 422, "VALIDATION_ERROR", validation_message(error.errors()));
  } catch (const StoredRecordError& error) {
    // The record exists but cannot be read: the request conflicts with its state.
    return error_response(request, 409, status_error_code(409), error.what());
  } catch (...) {
    return std::nullopt;
  }
}

Response render_unexpected_failure(const Request& request, std::exception_ptr failure) {
  Response response = error_response(request, 500, "INTERNAL_ERROR", INTERNAL_ERROR_MESSAGE);
  // Read back from the finished response, so the log line carries the same id that the client
  // receives.
  const auto request_id = response.headers.get(REQUEST_ID_HEADER).value_or("");
  api_logger()->error("Unhandled API error request_id={} method={} path={}\n{}", request_id, request.method,
                      request.path, describe(failure));
  return response;
}

}  // namespace veltrin::service
