/*
 * Turns an uploaded file into cleaned UTF-8 text with a media type. extract_file_text checks size
 * and extension, picks a reader by the extension alone, repairs invalid UTF-8, and passes the
 * result through clean_text, refusing a file that leaves nothing.
 */
#include "sources/text_extraction.hpp"

#include "common/hashing.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "sources/document_readers.hpp"
#include "sources/text_decoding.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace veltrin::sources {

namespace {

constexpr std::array<std::string_view, 7> ALLOWED_EXTENSIONS = {".md",  ".csv",  ".txt", ".markdown",
                                                                ".pdf", ".docx", ".json"};

// Takes the part from the last dot, in lower case: "a.b.PDF" gives ".pdf", and a name without a
// dot gives an empty string, which is not in the allowed list.
std::string extension_of(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  return to_lower_ascii(filename.substr(dot));
}

}  // namespace

// Works byte by byte, which is sound for UTF-8 because the bytes tested are ASCII and never occur
// inside a longer sequence. "a \t b\n\n\n\nc" becomes "a b\n\nc".
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t newlines = 0;
  for (const char c : text) {
    if (c == '\0') continue;
    if (c == ' ' || c == '\t') {
      // A space ends the run of line feeds, so "\n\n \n\n" keeps all four.
      newlines = 0;
      if (!out.empty() && out.back() == ' ') continue;
      out += ' ';
      continue;
    }
    if (c == '\n') {
      if (++newlines > 2) continue;
    } else {
      newlines = 0;
    }
    out += c;
  }
  // Trimmed before it is cut, so leading white space does not use up the limit; the cut falls
  // between code points and never splits a character.
  return std::string(code_point_prefix(trim_unicode(out), MAX_EXTRACTED_CHARS));
}

std::string content_hash(std::string_view bytes) { return sha256_hex(bytes); }

ExtractedText extract_file_text(std::string_view filename, std::string_view bytes) {
  if (bytes.size() > MAX_UPLOAD_BYTES) throw SourceRefused("单个文件不能超过 10 MB");
  const std::string extension = extension_of(filename);
  if (std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), extension) == ALLOWED_EXTENSIONS.end()) {
    throw SourceRefused("支持 TXT、Markdown、CSV、JSON、PDF 和 DOCX 文件");
  }
  ExtractedText extracted;
  if (extension == ".pdf") {
    extracted.text = pdf_text(bytes);
    extracted.media_type = std::string(PDF_MEDIA_TYPE);
  } else if (extension == ".docx") {
    extracted.text = docx_text(bytes);
    extracted.media_type = std::string(DOCX_MEDIA_TYPE);
  } else {
    std::optional<std::string> decoded = decode_utf8(bytes);
    // Text that is not valid UTF-8 is read as GB18030, where undecodable sequences become U+FFFD
    // rather than failing the upload.
    extracted.text = decoded ? std::move(*decoded) : decode_charset(bytes, "gb18030");
    extracted.media_type = extension == ".json" ? "application/json" : "text/plain";
  }
  // A document's own bytes are not checked by its reader: whatever is not
  // UTF-8 is replaced, so the text can be stored and sent as JSON.
  if (!is_valid_utf8(extracted.text)) extracted.text = decode_charset(extracted.text, "utf-8");
  extracted.text = clean_text(extracted.text);
  // Also reached by a file holding only white space, since clean_text trims it to nothing.
  if (extracted.text.empty()) throw SourceRefused("文件中没有提取到可读文字");
  return extracted;
}

}  // namespace veltrin::sources
