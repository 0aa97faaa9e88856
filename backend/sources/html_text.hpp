#pragma once

// The readable text and the title of an HTML page.

#include <string>
#include <string_view>

namespace veltrin::sources {

inline constexpr std::size_t MAX_TITLE_CHARS = 160;

// The page's text through libxml2's HTML parser, character references
// decoded: nothing inside `svg`, `style`, `script` or `noscript` (counted by
// depth, so a stray closing tag changes nothing), a line feed before `p`,
// `br`, `h1`-`h4`, `li` and `blockquote`; then clean_text.
std::string readable_html_text(std::string_view html);

// The text of the first `title` element in the raw markup (letter case
// ignored, across lines; references left as written) through clean_text, at
// most 160 characters; empty when the page has none.
std::string html_title(std::string_view html);

}  // namespace veltrin::sources
