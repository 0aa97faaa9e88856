/*
 * Extracts page text by pushing the markup through libxml2's HTML parser, whose callbacks append
 * to one Walk passed as their context; clean_text then tidies the result. The title takes another
 * path and is searched for in the raw markup without the parser.
 */
#include "sources/html_text.hpp"

#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "sources/text_extraction.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace veltrin::sources {

namespace {

constexpr std::array<std::string_view, 4> SKIPPED = {"svg", "style", "script", "noscript"};
constexpr std::array<std::string_view, 8> NEW_LINE = {"p", "br", "h1", "h2", "h3", "h4", "li", "blockquote"};
constexpr std::size_t FEED_PIECE = 64 * 1024;

// Compares a lowered copy of the name, so the lists must hold lower-case names.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, const xmlChar* name) {
  const std::string lowered = to_lower_ascii(reinterpret_cast<const char*>(name));
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// State shared by the callbacks during one parse. One counter serves all skipped names: in
// `<svg><style>x</style>y</svg>z` it goes 1, 2, 1, 0 and only `z` is kept.
struct Walk {
  std::string out;
  int skip_depth = 0;
};

void on_start(void* context, const xmlChar* name, const xmlChar**) {
  Walk& walk = *static_cast<Walk*>(context);
  if (listed(SKIPPED, name)) {
    ++walk.skip_depth;
  } else if (walk.skip_depth == 0 && listed(NEW_LINE, name)) {
    walk.out += '\n';
  }
}

void on_end(void* context, const xmlChar* name) {
  Walk& walk = *static_cast<Walk*>(context);
  // The guard keeps the depth from going below zero, which would otherwise silence the text that
  // follows.
  if (walk.skip_depth > 0 && listed(SKIPPED, name)) --walk.skip_depth;
}

void on_text(void* context, const xmlChar* text, int length) {
  Walk& walk = *static_cast<Walk*>(context);
  // The text is not null-terminated, so the length decides. One stretch of text may arrive in
  // several calls, hence the append.
  if (walk.skip_depth == 0) walk.out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

void ignore_message(void*, const char*, ...) {}

struct ParserCloser {
  void operator()(htmlParserCtxtPtr parser) const {
    // htmlFreeParserCtxt does not free the document, and the pointer to it must be read before the
    // parser is gone.
    if (parser->myDoc != nullptr) xmlFreeDoc(parser->myDoc);
    htmlFreeParserCtxt(parser);
  }
};

bool iequal_at(std::string_view text, std::size_t pos, std::string_view word) {
  return pos + word.size() <= text.size() && iequals_ascii(text.substr(pos, word.size()), word);
}

// Jumps from one `<` to the next, so it finds only words that begin with `<`.
std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t pos = text.find('<', from); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
    if (iequal_at(text, pos, word)) return pos;
  }
  return std::string_view::npos;
}

}  // namespace

std::string readable_html_text(std::string_view html) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  xmlSetGenericErrorFunc(nullptr, ignore_message);

  htmlSAXHandler sax;
  // Callbacks left null are skipped by the parser, which is how comments stay out of the text.
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_text;
  // The parser reports white space between elements apart and the content of
  // raw-text elements as CDATA: both are text of the page.
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_text;
  sax.warning = ignore_message;
  sax.error = ignore_message;

  // Declared before the parser, which keeps a pointer to it for the callbacks.
  Walk walk;
  std::unique_ptr<htmlParserCtxt, ParserCloser> parser(
      htmlCreatePushParserCtxt(&sax, &walk, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8));
  if (!parser) throw std::runtime_error("cannot create the HTML parser");
  // The input is taken as UTF-8 whatever charset the page declares, so callers must pass UTF-8.
  htmlCtxtUseOptions(parser.get(), HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                       HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
  // Pieces keep each length within an int: 150000 bytes go in as 65536, 65536 and 18928. A tag may
  // straddle two pieces, since the parser holds unfinished input.
  for (std::size_t pos = 0; pos < html.size(); pos += FEED_PIECE) {
    const std::size_t length = std::min(FEED_PIECE, html.size() - pos);
    htmlParseChunk(parser.get(), html.data() + pos, static_cast<int>(length), 0);
  }
  // Ends the input and flushes text still pending, so it must come before `walk.out` is read.
  htmlParseChunk(parser.get(), nullptr, 0, 1);
  return clean_text(walk.out);
}

std::string html_title(std::string_view html) {
  for (std::size_t open = ifind(html, "<title", 0); open != std::string_view::npos;
       open = ifind(html, "<title", open + 1)) {
    // Looking for the `>` steps over attributes. In `<title>Hi</title>` start is 6 and close is 9,
    // which leaves 2 characters.
    const std::size_t start = html.find('>', open);
    if (start == std::string_view::npos) return {};
    const std::size_t close = ifind(html, "</title>", start + 1);
    if (close == std::string_view::npos) return {};
    // Cleaned before it is cut, so removed white space does not use up the limit.
    return std::string(code_point_prefix(clean_text(html.substr(start + 1, close - start - 1)), MAX_TITLE_CHARS));
  }
  return {};
}

}  // namespace veltrin::sources
