/*
 * Turns the bytes of a PDF or DOCX file into plain text. The PDF path holds one process-wide lock
 * while poppler opens the document and yields its pages. The DOCX path takes no lock: it inflates
 * a single archive entry into memory, parses it as XML and walks the paragraphs of the body. Both
 * report failure by exception, with SourceRefused for input turned down by a rule (encryption,
 * size) and UnreadableDocument for input the libraries cannot open or decode.
 */
#include "sources/document_readers.hpp"

#include "sources/text_extraction.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <pugixml.hpp>
#include <zip.h>

#include <climits>
#include <memory>
#include <mutex>

namespace veltrin::sources {

namespace {

constexpr std::string_view ENCRYPTED_PDF = "暂不支持加密 PDF";
constexpr std::string_view DOCX_TOO_LARGE = "DOCX 文件解压后过大，无法读取";

// Poppler writes its complaints about damaged files to standard error.
void quiet_poppler(const std::string&, void*) {}

// One document at a time: poppler keeps process-wide state of its own.
std::mutex& poppler_lock() {
  static std::mutex lock;
  return lock;
}

// Drops the namespace prefix, so `w:p` and `p` both give `p`. The result is a view into `name` and
// lives no longer than it.
std::string_view local_name(const char* name) {
  std::string_view text(name);
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Text is taken from `t` children alone; tabs, breaks and hyphens are separate elements in a run
// and become one character each.
void append_run_text(const pugi::xml_node& run, std::string& out) {
  for (const pugi::xml_node& child : run.children()) {
    const std::string_view name = local_name(child.name());
    if (name == "t") {
      out += child.text().get();
    } else if (name == "tab") {
      out += '\t';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    } else if (name == "noBreakHyphen") {
      out += '-';
    }
  }
}

// A paragraph's own runs, also those inside hyperlinks, insertions and
// simple fields; text boxes anchored in a run are paragraphs of their own.
void append_paragraph_text(const pugi::xml_node& node, std::string& out) {
  for (const pugi::xml_node& child : node.children()) {
    const std::string_view name = local_name(child.name());
    if (name == "r") {
      append_run_text(child, out);
    } else if (name == "hyperlink" || name == "ins" || name == "smartTag" || name == "fldSimple") {
      // Recursion reaches runs nested in several wrappers, such as an insertion within a
      // hyperlink. `del` is not among the wrappers, so the runs of a tracked deletion stay out.
      append_paragraph_text(child, out);
    }
  }
}

// Returns a null node when nothing matches. A null node has no children, so calls can be chained
// without a check between them.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child.name()) == name) return child;
  }
  return {};
}

struct ArchiveCloser {
  // Closes the archive without writing anything back, and releases the source the archive took
  // over.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

std::string read_document_part(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from `bytes`, which must
  // outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) throw UnreadableDocument("DOCX buffer: " + std::string(zip_error_strerror(&error)));
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The archive owns the source only once opening succeeds, so on failure it is freed here. The
    // message is copied before zip_error_fini because its text belongs to the error object.
    zip_source_free(source);
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw UnreadableDocument("not a DOCX archive: " + message);
  }
  zip_error_fini(&error);
  const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
  if (index < 0) throw UnreadableDocument("DOCX archive without word/document.xml");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    throw UnreadableDocument("DOCX entry cannot be read");
  }
  // `size` means something only when its valid bit is set. Checking it first refuses a large entry
  // before inflating it and bounds the reserve below.
  if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > MAX_DOCX_PART_BYTES) {
    throw SourceRefused(std::string(DOCX_TOO_LARGE));
  }
  // Declared after the archive, so it is closed before the archive is discarded.
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) throw UnreadableDocument("DOCX entry cannot be opened");
  std::string part;
  if ((stat.valid & ZIP_STAT_SIZE) != 0) part.reserve(static_cast<std::size_t>(stat.size));
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t read = zip_fread(entry.get(), buffer, sizeof buffer);
    if (read < 0) throw UnreadableDocument("DOCX entry is damaged");
    if (read == 0) break;
    // The size in the archive's directory may lie; what inflates counts.
    if (part.size() + static_cast<std::size_t>(read) > MAX_DOCX_PART_BYTES) {
      throw SourceRefused(std::string(DOCX_TOO_LARGE));
    }
    part.append(buffer, static_cast<std::size_t>(read));
  }
  return part;
}

}  // namespace

std::string pdf_text(std::string_view bytes) {
  // Poppler takes the length as an int, so a larger size could not be passed on.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw SourceRefused("单个文件不能超过 10 MB");
  // Taken before the first poppler call and declared before the document, so it is released only
  // after the document and its pages are destroyed.
  const std::lock_guard<std::mutex> hold(poppler_lock());
  poppler::set_debug_error_function(quiet_poppler, nullptr);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) throw UnreadableDocument("the PDF reader cannot open this file");
  if (document->is_locked() || document->is_encrypted()) throw SourceRefused(std::string(ENCRYPTED_PDF));
  const int pages = std::min(document->pages(), static_cast<int>(MAX_PDF_PAGES));
  std::string text;
  for (int i = 0; i < pages; ++i) {
    // The separator comes before the page is opened, so a page that fails still leaves its gap:
    // "a", a failed page, "b" gives "a", four line feeds, "b".
    if (i > 0) text += "\n\n";
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    std::string_view piece(utf8.data(), utf8.size());
    // Poppler ends a page with a form feed; the pages are joined by blank lines instead.
    while (!piece.empty() && piece.back() == '\f') piece.remove_suffix(1);
    text.append(piece);
  }
  return text;
}

std::string docx_text(std::string_view bytes) {
  std::string part = read_document_part(bytes);
  // The parser works in place and its nodes point into `part`, so `part` must be declared first
  // and stay unchanged while `xml` is in use.
  pugi::xml_document xml;
  const pugi::xml_parse_result parsed = xml.load_buffer_inplace(part.data(), part.size());
  if (!parsed) throw UnreadableDocument(std::string("DOCX document part: ") + parsed.description());
  const pugi::xml_node body = child_named(child_named(xml, "document"), "body");
  std::string text;
  bool first = true;
  for (const pugi::xml_node& child : body.children()) {
    if (child.type() != pugi::node_element || local_name(child.name()) != "p") continue;
    // A flag rather than a test for empty text, so an empty first paragraph still counts: "" then
    // "a" gives a line feed and "a".
    if (!first) text += '\n';
    first = false;
    append_paragraph_text(child, text);
  }
  return text;
}

}  // namespace veltrin::sources
