#pragma once

// Typed access to query and path parameters. Problems are collected and
// reported together as one validation failure located at "query"/"path".

#include "common/validation.hpp"
#include "service/http_types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::service {

class QueryParams {
 public:
  explicit QueryParams(const Request& request) : request_(request) {}

  // `max_length` counts characters (code points), not bytes.
  std::optional<std::string> text(std::string_view name, std::size_t max_length = 0);
  std::optional<long long> integer(std::string_view name, std::optional<long long> min = {},
                                   std::optional<long long> max = {});
  long long integer_or(std::string_view name, long long fallback, std::optional<long long> min = {},
                       std::optional<long long> max = {});
  std::optional<bool> boolean(std::string_view name);

  // Adds a problem the caller found in a parameter, reported with the others.
  void reject(std::string_view name, std::string message, std::string type = "value_error");

  // Throws the collected problems, if any.
  void finish();

 private:
  const Request& request_;
  std::vector<FieldError> errors_;
};

// Identifier shapes of path segments: a letter or digit, then letters, digits,
// "_" or "-", within the given length.
struct IdPattern {
  std::size_t min_length;
  std::size_t max_length;
};
inline constexpr IdPattern RUN_ID_PATTERN{1, 128};
inline constexpr IdPattern MEMORY_ID_PATTERN{3, 128};

bool matches_id_pattern(std::string_view value, IdPattern pattern);

// The path parameter, checked against the pattern; a validation failure at
// ["path", name] otherwise.
std::string path_id(const Request& request, std::string_view name, IdPattern pattern);

}  // namespace veltrin::service
