/*
 * Turns the raw query and path strings of a request into typed values. A getter answers nullopt
 * both for an absent parameter and for a bad one, and a bad one also leaves an entry in the shared
 * error list. A handler therefore reads its parameters first and calls finish() before it uses
 * them, which throws one ValidationError with the collected entries. Path ids work differently:
 * path_id throws at once.
 */
#include "service/request_params.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

#include <charconv>

namespace veltrin::service {

void QueryParams::reject(std::string_view name, std::string message, std::string type) {
  errors_.push_back(FieldError{FieldPath{std::string("query"), std::string(name)}, std::move(message),
                               std::move(type)});
}

std::optional<std::string> QueryParams::text(std::string_view name, std::size_t max_length) {
  const auto value = request_.query_value(name);
  if (!value) return std::nullopt;
  // Counted in characters: a search of 1000 Chinese characters is 3000 bytes.
  if (max_length > 0 && code_point_count(*value) > max_length) {
    reject(name, "字符串过长", "string_too_long");
    return std::nullopt;
  }
  return std::string(*value);
}

std::optional<long long> QueryParams::integer(std::string_view name, std::optional<long long> min,
                                              std::optional<long long> max) {
  const auto raw = request_.query_value(name);
  if (!raw) return std::nullopt;
  const std::string_view text = trim(*raw);
  long long value = 0;
  // from_chars stops at the first character that does not fit, so "12abc" parses as 12 with `end`
  // short of the text's end and is refused below. A number too big for long long comes back as an
  // error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    reject(name, "应为整数", "int_parsing");
    return std::nullopt;
  }
  if ((min && value < *min) || (max && value > *max)) {
    reject(name, "数值超出范围", min && value < *min ? "greater_than_equal" : "less_than_equal");
    return std::nullopt;
  }
  return value;
}

long long QueryParams::integer_or(std::string_view name, long long fallback, std::optional<long long> min,
                                  std::optional<long long> max) {
  // A refused value also yields the fallback: limit=500 with a maximum of 200 returns 50 when that
  // is the fallback, and it is finish() that stops the caller from using it.
  return integer(name, min, max).value_or(fallback);
}

std::optional<bool> QueryParams::boolean(std::string_view name) {
  const auto raw = request_.query_value(name);
  if (!raw) return std::nullopt;
  const std::string value = to_lower_ascii(trim(*raw));
  if (value == "true" || value == "1" || value == "yes" || value == "on" || value == "t" || value == "y") {
    return true;
  }
  if (value == "false" || value == "0" || value == "no" || value == "off" || value == "f" || value == "n") {
    return false;
  }
  reject(name, "应为布尔值", "bool_parsing");
  return std::nullopt;
}

void QueryParams::finish() {
  if (!errors_.empty()) throw ValidationError(std::move(errors_));
}

bool matches_id_pattern(std::string_view value, IdPattern pattern) {
  if (value.size() < pattern.min_length || value.size() > pattern.max_length) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // front() needs a non-empty value, which the length check gives as long as min_length is at
  // least 1.
  if (!alnum(value.front())) return false;
  for (const char c : value.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string path_id(const Request& request, std::string_view name, IdPattern pattern) {
  const std::string value(request.path_param(name).value_or(""));
  if (!matches_id_pattern(value, pattern)) {
    throw ValidationError(FieldPath{std::string("path"), std::string(name)}, "标识格式不正确",
                          "string_pattern_mismatch");
  }
  return value;
}

}  // namespace veltrin::service
