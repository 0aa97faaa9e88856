/*
 * Builds small PDF, ZIP and DOCX files in memory and returns their bytes as strings. make_pdf
 * writes the objects, cross-reference table and trailer by hand, so object numbers and byte
 * offsets must agree with the order in which text is appended. make_docx wraps escaped paragraphs
 * in XML and hands the result to make_zip, which lets libzip write an archive into a memory buffer
 * and reads it back.
 */
#include "support/document_fixtures.hpp"

#include <zip.h>

#include <stdexcept>

namespace veltrin::testing {

namespace {

// Parentheses delimit a PDF string and the backslash escapes, so all three get a backslash: "a(b"
// becomes "(a\(b)".
std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Empty lines are kept: "a\n" gives "a" and "", and an empty text gives one empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Quotes are left alone, which is enough for text between tags but not for attribute values.
std::string escape_xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string make_pdf(const std::vector<std::string>& pages, bool encrypted) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const std::size_t page_count = pages.size();
  // 1 catalog, 2 page tree, 3 font, then per page: page, contents.
  std::string kids;
  // Page i, counted from 0, is object 4 + 2i and its contents object 5 + 2i. Two pages give "4 0 R
  // 6 0 R ". The pushes below must keep this order.
  for (std::size_t i = 0; i < page_count; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_count) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < page_count; ++i) {
    std::string stream = "BT /F1 11 Tf 14 TL 72 760 Td\n";
    for (const std::string& line : lines_of(pages[i])) stream += pdf_string(line) + " Tj T*\n";
    stream += "ET\n";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    // The length counts the stream up to and including the line break after ET, but not the word
    // endstream.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  std::string trailer_extra;
  if (encrypted) {
    // The two 32-byte entries are filler, not derived from a password. The page streams stay in
    // plain text; only this dictionary and the trailer declare encryption.
    const std::string filler(32, 'A');
    objects.push_back("<< /Filter /Standard /V 1 /R 2 /O (" + filler + ") /U (" + filler + ") /P -4 >>");
    // The dictionary was just pushed last, so the object count is its number: 8 for two pages.
    trailer_extra = " /Encrypt " + std::to_string(objects.size()) +
                    " 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]";
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Must be taken before the object is appended, because the table points to the first byte of
    // "n 0 obj".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes: 10 digits, space, 5 digits, space, "n", space and
    // line break. Readers find entries by multiplying, so the space before the line break matters.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // Size is one more than the object count because the table also holds the free entry 0.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string make_zip(const std::string& name, const std::string& content) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip buffer");
  // The archive takes over one reference to the buffer and zip_close releases it. This extra one
  // keeps the finished bytes readable afterwards.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip open");
  // The final 0 tells libzip not to free the data. It is read only in zip_close, so content must
  // stay alive until then.
  zip_source_t* file = zip_source_buffer(archive, content.data(), content.size(), 0);
  if (file == nullptr || zip_file_add(archive, name.c_str(), file, ZIP_FL_OVERWRITE) < 0) {
    throw std::runtime_error("zip add");
  }
  // The archive is written into the buffer here; before this call there is nothing to read back.
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  if (zip_source_open(buffer) != 0) throw std::runtime_error("zip reopen");
  std::string bytes;
  char piece[64 * 1024];
  for (;;) {
    const zip_int64_t read = zip_source_read(buffer, piece, sizeof piece);
    // Ends on 0, the end of the data, and also on a negative read error.
    if (read <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(read));
  }
  zip_source_close(buffer);
  // Gives back the reference kept above.
  zip_source_free(buffer);
  return bytes;
}

// The archive holds the single part word/document.xml, for readers that go straight to it. An
// empty list still gives a valid body element.
std::string make_docx(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const std::string& paragraph : paragraphs) {
    // Paragraph text is escaped here, so "<" and "&" arrive as text. The preserve attribute keeps
    // leading and trailing spaces.
    xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + escape_xml(paragraph) + "</w:t></w:r></w:p>";
  }
  xml += "<w:sectPr/></w:body></w:document>";
  return make_zip("word/document.xml", xml);
}

}  // namespace veltrin::testing
