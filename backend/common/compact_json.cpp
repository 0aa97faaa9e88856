/*
 * Walks a parsed JSON value recursively and appends its text to one output string, so nested
 * values need no strings of their own. A single template serves both the sorted and the ordered
 * kind of value. Strings are scanned once and copied in runs between escapes. Malformed UTF-8 and
 * the less common value types are handed to the library, whose exact output must be matched.
 */
#include "common/compact_json.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace veltrin {

namespace {

// How many bytes from `at` form one well-formed UTF-8 character, 0 when they
// do not (overlong forms, surrogates, beyond U+10FFFF, cut short).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t left = text.size() - at;
  // Does no bounds check of its own, so `left` must be tested before each use.
  const auto continuation = [&](std::size_t i) { return (byte(at + i) & 0xC0) == 0x80; };
  // Leads C0 and C1 could only start overlong forms, which is why the range begins at C2.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(1) || !continuation(2)) return 0;
    const unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    // ED A0 80, for example, would decode to U+D800.
    if (lead == 0xED && second > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
    const unsigned char second = byte(at + 1);
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;   // beyond U+10FFFF
    return 4;
  }
  // Reached by stray continuation bytes and impossible leads. ASCII would also give 0, so the
  // caller has to handle it first.
  return 0;
}

void append_string(std::string& out, const std::string& text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Marks where this string begins, so that a bad byte found late can undo everything written for
  // it.
  const std::size_t start = out.size();
  out += '"';
  // Bytes from `plain_from` up to `i` are checked but not yet copied. For a"b the quote flushes a,
  // its escape is appended, and the run restarts at b.
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        // The library's replacement rules (how many bytes one U+FFFD stands
        // for) are its own: let it write this string.
        out.resize(start);
        // The library writes its own surrounding quotes, so the opening one had to be cut off
        // along with the partial text.
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      i += length;
      continue;
    }
    out.append(text, plain_from, i - plain_from);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
        break;
      }
    }
    ++i;
    plain_from = i;
  }
  // Copies the last run, which is the entire string when nothing needed escaping.
  out.append(text, plain_from, text.size() - plain_from);
  out += '"';
}

// Either kind of value: members in the order the object holds them.
template <class Json>
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Taken by reference, so the object's members are not copied at each level of the recursion.
      const auto& members = value.template get_ref<const typename Json::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      const auto& elements = value.template get_ref<const typename Json::array_t&>();
      out += '[';
      bool first = true;
      for (const Json& element : elements) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, value.template get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot
      // run out of room.
      char digits[24];
      // Unsigned values need their own branch: one above the signed maximum would come out
      // negative if read as int64.
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>());
      out.append(digits, static_cast<std::size_t>(written.ptr - digits));
      return;
    }
    default:
      // Floating point numbers (the library's shortest round-trip form),
      // binary values and the discarded value: as the library writes them.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

// Appends after whatever `out` already holds, so a caller can build a larger text around the
// value.
void append_compact_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }

void append_compact_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

std::string compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

}  // namespace veltrin
