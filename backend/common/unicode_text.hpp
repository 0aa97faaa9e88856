#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin {

// Text helpers that treat their UTF-8 input as characters (code points), as
// every user-facing match rule does; counting and trimming are in utf8.hpp.
// Ill-formed byte sequences are read as U+FFFD; the functions that build a
// new string write them as U+FFFD.

// The first `count` characters of the text (all of it when it is shorter).
std::string_view code_point_prefix(std::string_view text, std::size_t count);

// Every run of white space in the Unicode sense (that of trim_unicode)
// becomes one ASCII space; both ends are trimmed.
std::string collapse_whitespace(std::string_view text);

// Full Unicode case folding ("Straße" -> "strasse"), for caseless comparison.
std::string case_fold(std::string_view text);

// Full, locale-independent lower-case mapping.
std::string to_lower(std::string_view text);

}  // namespace veltrin
