/*
 * Works on UTF-8 text by code point. Prefixes and white space are handled by a decoding loop over
 * next_code_point(), while case mappings go through ICU's UTF-16 strings and back. Both routes
 * turn ill-formed input into U+FFFD.
 */
#include "common/unicode_text.hpp"

#include "common/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace veltrin {

namespace {

// Decodes the character at `i` and moves `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c = 0;
  // The macro moves `i` on by at least one byte even on ill-formed input, so loops over the text
  // always end.
  U8_NEXT_OR_FFFD(bytes, i, length, c);
  return static_cast<char32_t>(c);
}

// Expects a valid code point, which next_code_point() guarantees. U+4E2D takes the three-byte
// branch and becomes E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// Cuts only between characters: one character of "é1" is two bytes. The result views the caller's
// text.
std::string_view code_point_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) next_code_point(text, i);
  return text.substr(0, i);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (utf8_detail::is_unicode_space(c)) {
      // The space is only noted here and written before the next visible character, so leading and
      // trailing runs leave nothing: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    append_utf8(out, c);
  }
  return out;
}

std::string case_fold(std::string_view text) { return from_icu(to_icu(text).foldCase(U_FOLD_CASE_DEFAULT)); }

// The root locale keeps the result independent of the process's language; Turkish rules, for
// instance, would map "I" to a dotless i.
std::string to_lower(std::string_view text) { return from_icu(to_icu(text).toLower(icu::Locale::getRoot())); }

}  // namespace veltrin
