#pragma once

// Uploaded files of an allowed type turned into cleaned text, and the
// fingerprint of raw content.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrin::sources {

inline constexpr std::size_t MAX_UPLOAD_BYTES = 10485760;
inline constexpr std::size_t MAX_EXTRACTED_CHARS = 200000;
inline constexpr std::size_t MAX_PDF_PAGES = 200;
// The document part of a DOCX, inflated: far above any real document's
// markup, low enough that an archive claiming or inflating to more (a zip
// bomb) is refused before it can exhaust memory.
inline constexpr std::size_t MAX_DOCX_PART_BYTES = 64 * 1024 * 1024;

inline constexpr std::string_view PDF_MEDIA_TYPE = "application/pdf";
inline constexpr std::string_view DOCX_MEDIA_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Material that is not taken; what() is the user's text.
class SourceRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PDF or DOCX reader could not open the file at all.
class UnreadableDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// NUL characters removed, runs of spaces and tabs made one space, three or
// more line feeds made two, white space trimmed, the first 200000 characters.
std::string clean_text(std::string_view text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string content_hash(std::string_view bytes);

struct ExtractedText {
  std::string text;
  std::string media_type;
};

// Blocking (documents of up to 10 MiB): call it on a worker. Throws
// SourceRefused with the user's text, UnreadableDocument when a PDF or DOCX
// cannot be opened.
ExtractedText extract_file_text(std::string_view filename, std::string_view bytes);

}  // namespace veltrin::sources
