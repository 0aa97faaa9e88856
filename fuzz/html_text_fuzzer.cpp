// Fetched web pages: their readable text and title.
//
// Invariants: any bytes give text, never a failure; the text of a page in
// UTF-8 is UTF-8 and clean; a title is one clean line within its bound.
#include "common/utf8.hpp"
#include "sources/html_text.hpp"
#include "sources/text_extraction.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = sources::readable_html_text(html);
  const std::string title = sources::html_title(html);
  if (fuzz::valid_utf8(html)) {
    if (!fuzz::valid_utf8(text)) fuzz::fail("html_text_fuzzer", "text of a UTF-8 page that is not UTF-8");
    if (!fuzz::valid_utf8(title)) fuzz::fail("html_text_fuzzer", "title of a UTF-8 page that is not UTF-8");
    if (sources::clean_text(text) != text) fuzz::fail("html_text_fuzzer", "text that cleaning changes again");
  }
  if (code_point_count(title) > sources::MAX_TITLE_CHARS) fuzz::fail("html_text_fuzzer", "a title over its bound");
  return 0;
}
