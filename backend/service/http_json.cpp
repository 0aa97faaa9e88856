/*
 * Writes JSON responses and reads JSON request bodies. Both response overloads share one compact
 * serializer, and parse_json_body checks media type, emptiness and nesting before it parses, each
 * failure being a ValidationError on "body".
 */
#include "service/http_json.hpp"

#include "common/hashing.hpp"
#include "common/text.hpp"
#include "common/validation.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::service {

namespace {

template <class Json>
Response compact_json_response(int status, const Json& body) {
  Response response;
  response.status = status;
  response.body = compact_json(body);
  response.headers.set("Content-Type", "application/json");
  return response;
}

}  // namespace

Response json_response(int status, const nlohmann::json& body) { return compact_json_response(status, body); }

// A braced list cannot deduce Ordered, so such calls go to the plain json overload without
// ambiguity.
template <std::same_as<nlohmann::ordered_json> Ordered>
Response json_response(int status, const Ordered& body) {
  return compact_json_response(status, body);
}

// The template's body is visible only here, so other translation units link against this
// instantiation.
template Response json_response<nlohmann::ordered_json>(int, const nlohmann::ordered_json&);

namespace {

bool declares_json(std::string_view content_type) {
  // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
  const std::string media = to_lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
  if (media == "application/json") return true;
  // Structured syntax suffix, e.g. application/merge-patch+json.
  return media.starts_with("application/") && media.ends_with("+json");
}

// Deeper nesting than any record needs is refused before parsing, so a
// hostile body cannot exhaust the stack in code that walks the value.
constexpr int MAX_JSON_DEPTH = 128;

// Linear scan without recursion. Brackets inside strings do not count; with limit 2, "[[[" is
// refused at the third bracket.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

nlohmann::json parse_json_body(const Request& request) {
  const auto content_type = request.header("Content-Type");
  // A missing or blank content type is accepted.
  if (content_type && !trim(*content_type).empty() && !declares_json(*content_type)) {
    throw ValidationError(FieldPath{std::string("body")}, "请求体应为 JSON", "model_attributes_type");
  }
  if (trim(request.body).empty()) {
    throw ValidationError(FieldPath{std::string("body")}, "缺少请求体", "missing");
  }
  if (nests_deeper_than(request.body, MAX_JSON_DEPTH)) {
    throw ValidationError(FieldPath{std::string("body")}, "请求体嵌套过深", "json_invalid");
  }
  // The false argument makes bad input return a discarded value and not throw.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) {
    throw ValidationError(FieldPath{std::string("body")}, "请求体不是有效的 JSON", "json_invalid");
  }
  return body;
}

}  // namespace veltrin::service
