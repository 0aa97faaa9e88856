// Uploaded files: text in UTF-8 or GB18030, PDF through poppler, DOCX
// through libzip and pugixml. The first byte picks the file name's
// extension; the rest is the file.
//
// Invariants: a file is read or refused with the user's text, nothing else;
// what is read is well-formed UTF-8, already clean (cleaning it again changes
// nothing) and within the character bound.
#include "common/utf8.hpp"
#include "sources/text_extraction.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <string_view>

using namespace veltrin;

namespace {

constexpr std::string_view NAMES[] = {"notes.txt", "readme.md", "paper.pdf", "report.docx", "NOTES.TXT", "data.csv"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view name = NAMES[data[0] % (sizeof NAMES / sizeof NAMES[0])];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const sources::ExtractedText read = sources::extract_file_text(name, bytes);
    if (!fuzz::valid_utf8(read.text)) fuzz::fail("document_fuzzer", "text that is not UTF-8");
    if (code_point_count(read.text) > sources::MAX_EXTRACTED_CHARS) fuzz::fail("document_fuzzer", "text over its bound");
    if (sources::clean_text(read.text) != read.text) fuzz::fail("document_fuzzer", "text that cleaning changes again");
  } catch (const sources::SourceRefused&) {
  } catch (const sources::UnreadableDocument&) {
  }
  return 0;
}
