/*
 * ASCII text helpers and environment lookups that ignore the locale: bytes outside ASCII are
 * neither white space nor changed in case. env_milliseconds builds on env_value and trim before it
 * parses.
 */
#include "common/text.hpp"

#include <charconv>
#include <cstdlib>

namespace veltrin {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<long long> env_milliseconds(const char* name, long long min, long long max) {
  const std::optional<std::string> value = env_value(name);
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  long long ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character that is not part of the number, so the end check
  // rejects "250ms" while " 250 " gives 250. A number too large for long long sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || ms < min || ms > max) {
    return std::nullopt;
  }
  return ms;
}

}  // namespace veltrin
