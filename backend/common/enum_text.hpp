#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltrin {

// The text form of an enumeration whose values are stored and sent as
// strings. Specialise with `names`, listed in the order of the enumerators
// (which must count up from 0):
//   template <> struct EnumText<Mode> {
//     static constexpr std::array<std::string_view, 3> names{"quick", "standard", "rigorous"};
//   };
template <class E>
struct EnumText;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumText<E>::names; };

template <TextEnum E>
constexpr std::string_view enum_text(E value) {
  return EnumText<E>::names[static_cast<std::size_t>(value)];
}

template <TextEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  const auto& names = EnumText<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "'quick', 'standard', 'rigorous'": the allowed values, for messages.
template <TextEnum E>
std::string enum_choices() {
  std::string text;
  for (std::string_view name : EnumText<E>::names) {
    if (!text.empty()) text += ", ";
    text += '\'';
    text += name;
    text += '\'';
  }
  return text;
}

}  // namespace veltrin
