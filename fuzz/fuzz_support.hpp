/*
 * Validates UTF-8 by decoding each sequence, and ends the process with a message on a broken
 * check, so the fuzzer registers a crash.
 */
#pragma once

// What several fuzz targets check of the text they are handed back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace veltrin::fuzz {

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
inline bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if (byte < 0x80) { ++i; continue; }
    // C0 and C1 could only begin overlong forms, so starting at C2 spares two-byte sequences a
    // later range check.
    if (byte >= 0xC2 && byte <= 0xDF) { length = 2; cp = byte & 0x1F; }
    else if (byte >= 0xE0 && byte <= 0xEF) { length = 3; cp = byte & 0x0F; }
    else if (byte >= 0xF0 && byte <= 0xF4) { length = 4; cp = byte & 0x07; }
    else return false;
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 gives 0xD800, a
    // surrogate.
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}


[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

}  // namespace veltrin::fuzz
