#pragma once

// The text of PDF and DOCX documents, through poppler and libzip + pugixml.
// Blocking; call on a worker.

#include <string>
#include <string_view>

namespace veltrin::sources {

// The text of each of the first 200 pages, joined by a blank line. Throws
// SourceRefused for an encrypted document, UnreadableDocument when poppler
// cannot open it.
std::string pdf_text(std::string_view bytes);

// The texts of the body's paragraphs, joined by line feeds. Throws
// SourceRefused when the document part is larger inflated than
// MAX_DOCX_PART_BYTES (declared or actual), UnreadableDocument when the
// archive or its document part cannot be read.
std::string docx_text(std::string_view bytes);

}  // namespace veltrin::sources
