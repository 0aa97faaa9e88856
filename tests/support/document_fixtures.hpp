#pragma once

// Small documents built in code for the extraction tests and benchmarks:
// text PDFs (optionally encrypted), DOCX archives and a zip bomb.

#include <string>
#include <vector>

namespace veltrin::testing {

// A PDF with one page per entry; each line of an entry is a line of text.
// `encrypted` adds a standard security handler whose password is unknown.
std::string make_pdf(const std::vector<std::string>& pages, bool encrypted = false);

// A DOCX whose body holds one paragraph per entry (raw XML of the runs is
// not escaped: callers pass plain text).
std::string make_docx(const std::vector<std::string>& paragraphs);

// A ZIP archive holding `name` with these bytes, deflated.
std::string make_zip(const std::string& name, const std::string& content);

}  // namespace veltrin::testing
