#pragma once

// Bytes of outside text turned into UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::sources {

// The text when the bytes are valid UTF-8, without a leading byte-order mark.
std::optional<std::string> decode_utf8(std::string_view bytes);

// The bytes read in the named character set (any name ICU knows, such as
// "gb18030", "iso-8859-1", "shift_jis"), every undecodable sequence replaced by
// U+FFFD. An empty or unknown name reads as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace veltrin::sources
