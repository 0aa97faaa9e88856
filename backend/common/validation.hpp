#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace veltrin {

// One step of a location inside a request: a field name or a list index.
using PathSegment = std::variant<std::string, std::size_t>;
using FieldPath = std::vector<PathSegment>;

struct FieldError {
  FieldPath location;  // starts with "body", "query", "path" or "header" for request input
  std::string message;
  std::string type;  // "missing", "extra_forbidden", "type_error", "value_error", ...
};

// A value did not fit its declared record. Carries every problem found, each
// with the path of the offending field, so the client can be told all at once.
class ValidationError : public std::exception {
 public:
  explicit ValidationError(std::vector<FieldError> errors);
  ValidationError(FieldPath location, std::string message, std::string type = "value_error");

  const std::vector<FieldError>& errors() const { return errors_; }
  const char* what() const noexcept override;

  // The same errors with `prefix` put in front of every location.
  ValidationError located_under(const FieldPath& prefix) const;

 private:
  std::vector<FieldError> errors_;
};

// "seats.0.model": the location without its "body"/"path"/"query" segments.
std::string field_path_text(const FieldPath& location);

// The user-facing text of a failed validation, naming each distinct field once.
std::string validation_message(const std::vector<FieldError>& errors);

}  // namespace veltrin
