/*
 * Carries field errors from the point of failure to the user's text. Nested checks report
 * locations relative to their own value, and located_under() lets a caller put the outer path in
 * front. validation_message() then turns the locations into dotted paths through field_path_text()
 * and lists them after a fixed sentence.
 */
#include "common/validation.hpp"

#include <unordered_set>

namespace veltrin {

ValidationError::ValidationError(std::vector<FieldError> errors) : errors_(std::move(errors)) {}

ValidationError::ValidationError(FieldPath location, std::string message, std::string type)
    : errors_{FieldError{std::move(location), std::move(message), std::move(type)}} {}

// The pointer belongs to the first error's message and is valid only while this exception lives
// and is not changed.
const char* ValidationError::what() const noexcept {
  return errors_.empty() ? "validation failed" : errors_.front().message.c_str();
}

ValidationError ValidationError::located_under(const FieldPath& prefix) const {
  std::vector<FieldError> moved = errors_;
  for (FieldError& error : moved) {
    // With prefix {"seats", 0}, the location {"model"} becomes {"seats", 0, "model"}.
    error.location.insert(error.location.begin(), prefix.begin(), prefix.end());
  }
  return ValidationError(std::move(moved));
}

// A "header" segment is kept, unlike the three skipped below. A location of skipped segments alone
// gives an empty text.
std::string field_path_text(const FieldPath& location) {
  std::string text;
  for (const PathSegment& segment : location) {
    std::string part;
    if (const auto* name = std::get_if<std::string>(&segment)) {
      if (*name == "body" || *name == "path" || *name == "query") continue;
      part = *name;
    } else {
      part = std::to_string(std::get<std::size_t>(segment));
    }
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

std::string validation_message(const std::vector<FieldError>& errors) {
  std::vector<std::string> paths;
  // The set finds duplicates; the vector keeps the order in which fields were first reported.
  std::unordered_set<std::string> seen;
  for (const FieldError& error : errors) {
    std::string path = field_path_text(error.location);
    // An empty path means the error names no field, such as one on the whole body, so it adds
    // nothing to the list.
    if (path.empty() || seen.contains(path)) continue;
    seen.insert(path);
    paths.push_back(std::move(path));
  }
  std::string message = "请求参数不完整或格式不正确。";
  if (paths.empty()) return message;
  message += " 请检查字段：";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) message += ", ";
    message += paths[i];
  }
  message += "。";
  return message;
}

}  // namespace veltrin
