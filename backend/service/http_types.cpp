/*
 * Implements the lookups on headers, query and path parameters, and turns a raw request-target
 * into a decoded path and query list. Lookups return views into the strings held by the object, so
 * a result is valid only until that object changes or goes away. parse_target cuts the target at
 * its separators first and has percent_decode decode the pieces afterwards, so an escaped
 * separator stays data.
 */
#include "service/http_types.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace veltrin::service {

// With repeated fields the first to arrive wins.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (iequals_ascii(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  // Must run before the name is moved from in the next line.
  remove(name);
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return iequals_ascii(field.name, name); });
}

// The first match wins, and unlike header names these compare with regard to case.
std::optional<std::string_view> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
  const auto it = path_params.find(name);
  if (it == path_params.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string body_text(const Response& response) {
  if (response.shared_body.empty()) return response.body;
  std::string text;
  for (const auto& part : response.shared_body) text += *part;
  return text;
}

Response text_response(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.set("Content-Type", std::move(content_type));
  return response;
}

namespace {

// -1 marks a character that is no hex digit, which 0 could not do.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after the sign. "%41" becomes 4 * 16 + 1 = 65, the letter A, while "%4"
    // and "%zz" stay as they are instead of failing.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

bool parse_target(std::string_view target, std::string& path,
                  std::vector<std::pair<std::string, std::string>>& query) {
  // Refuses an empty target, "*" and absolute URLs.
  if (target.empty() || target.front() != '/') return false;
  const std::size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  const std::size_t hash = raw_path.find('#');
  if (hash != std::string_view::npos) raw_path = raw_path.substr(0, hash);
  // A plus sign stands for a space only in the query, so it is kept here.
  path = percent_decode(raw_path, false);
  query.clear();
  if (question == std::string_view::npos) return true;
  std::string_view raw_query = target.substr(question + 1);
  const std::size_t query_hash = raw_query.find('#');
  if (query_hash != std::string_view::npos) raw_query = raw_query.substr(0, query_hash);
  // "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty pairs are skipped, and only the
  // first equals sign splits.
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        query.emplace_back(percent_decode(pair, true), std::string());
      } else {
        query.emplace_back(percent_decode(pair.substr(0, eq), true),
                           percent_decode(pair.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    raw_query.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace veltrin::service
