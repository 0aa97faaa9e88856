/*
 * Wraps PCRE2 for UTF-8 text: the constructor compiles the pattern, and find() runs one match from
 * a byte offset. The other searches are built on find(): search() asks for one match, while
 * count() and replace_all() call it repeatedly, moving the start past each match. Empty matches
 * step on by a whole character through after_character(), which keeps both loops finite and their
 * offsets on character boundaries.
 */
#include "common/unicode_regex.hpp"

// Must come before the include: it maps the generic pcre2_ names to the 8-bit library, whose code
// type the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <stdexcept>

namespace veltrin {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

PCRE2_SPTR subject_of(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

// Offset just past the character that starts at `at`, so an empty match does
// not make a scan stand still or land inside a multi-byte character.
std::size_t after_character(std::string_view text, std::size_t at) {
  // At the end of the text this gives an offset past it, for which find() returns nothing, and so
  // the calling loop ends.
  if (at >= text.size()) return at + 1;
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

void UnicodeRegex::CodeFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

UnicodeRegex::UnicodeRegex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
  if (code == nullptr) {
    throw std::invalid_argument("invalid pattern at offset " + std::to_string(error_offset) + ": " +
                                pcre2_message(error));
  }
  code_.reset(code);
  // Without JIT support the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

UnicodeRegex::~UnicodeRegex() = default;
UnicodeRegex::UnicodeRegex(UnicodeRegex&&) noexcept = default;
UnicodeRegex& UnicodeRegex::operator=(UnicodeRegex&&) noexcept = default;

bool UnicodeRegex::search(std::string_view text) const { return find(text).has_value(); }

std::optional<RegexMatch> UnicodeRegex::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  // Match data is written during a match, so each call makes its own; this is what lets threads
  // share one instance.
  MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!data) throw std::bad_alloc();
  const int rc = pcre2_match(code_.get(), subject_of(text), text.size(), from, 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Other negative codes are errors, such as ill-formed UTF-8 or an exceeded match limit, and must
  // not pass for "no match".
  if (rc < 0) throw std::runtime_error("pattern match failed: " + pcre2_message(rc));
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  // The first offset pair spans the whole match; capture groups come after it and are not
  // reported.
  return RegexMatch{offsets[0], offsets[1]};
}

std::size_t UnicodeRegex::count(std::string_view text) const {
  std::size_t matches = 0;
  std::size_t from = 0;
  while (const auto match = find(text, from)) {
    ++matches;
    from = match->end > match->begin ? match->end : after_character(text, match->end);
  }
  return matches;
}

// `copied` marks how much of the text is already in the output, `from` where the next search
// starts. Replacing x* by "-" in "axb" gives "-a--b-": empty matches before "a", before "b" and at
// the end, and one real match on "x".
std::string UnicodeRegex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (const auto match = find(text, from)) {
    out.append(text, copied, match->begin - copied);
    out.append(replacement);
    copied = match->end;
    if (match->end > match->begin) {
      from = match->end;
    } else {
      // An empty match keeps the character after it.
      from = after_character(text, match->end);
      // At the end of the text `from` is one past the size, so it is clamped and nothing is
      // appended.
      out.append(text, copied, std::min(from, text.size()) - copied);
      copied = std::min(from, text.size());
    }
  }
  if (copied < text.size()) out.append(text, copied);
  return out;
}

}  // namespace veltrin
