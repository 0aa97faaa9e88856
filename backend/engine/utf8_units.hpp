#pragma once

// Walking UTF-8 text one character at a time without copying it. Text from
// model services and stored runs is not trusted to be well formed: an
// ill-formed sequence becomes one unit of its own (the maximal subpart that
// could have started a character), so every byte belongs to exactly one unit,
// a walk always advances and a cut at a unit boundary never splits a valid
// character.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltrin::engine {

struct Utf8Unit {
  char32_t code_point = 0;  // U+FFFD for an ill-formed unit
  std::size_t size = 0;     // bytes, 1 to 4
  bool valid = false;
};

// The unit starting at byte `at`; `at` must be below text.size().
inline Utf8Unit next_utf8_unit(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t code_point = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // overlong forms
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // beyond U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};
  }

  for (std::size_t k = 1; k < length; ++k) {
    const std::size_t i = at + k;
    const std::uint8_t low = k == 1 ? second_low : 0x80;
    const std::uint8_t high = k == 1 ? second_high : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) return {U'\uFFFD', k, false};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, length, true};
}

// Calls visit(unit, byte_offset) for every unit of `text`, in order.
template <class Visit>
void for_each_utf8_unit(std::string_view text, Visit&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Unit unit = next_utf8_unit(text, at);
    visit(unit, at);
    at += unit.size;
  }
}

// Characters as users count them; an ill-formed unit counts as one.
inline std::size_t utf8_character_count(std::string_view text) {
  std::size_t count = 0;
  for_each_utf8_unit(text, [&](const Utf8Unit&, std::size_t) { ++count; });
  return count;
}

}  // namespace veltrin::engine
