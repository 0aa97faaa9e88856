/*
 * Runs two tables of small HTML documents through the functions that pull readable text and a
 * title out of a page, comparing exact strings. A table row holds a label, the markup and the
 * expected result, and the label is printed on failure so one loop can serve the whole table. The
 * two functions differ on character references: the text decodes them, while the title keeps them
 * as written.
 */
#include "sources/html_text.hpp"

#include <gtest/gtest.h>

using namespace veltrin::sources;

namespace {

struct HtmlCase {
  const char* name;
  std::string html;
  std::string text;
};

TEST(ReadableHtmlText, KeepsWhatAReaderSees) {
  const std::vector<HtmlCase> cases = {
      {"script text skipped", "<p>before</p><script>var hidden = 1;</script><p>after</p>", "before\nafter"},
      {"style, svg and noscript skipped",
       "<style>p{color:red}</style><svg><text>chart</text></svg><noscript>enable js</noscript>visible", "visible"},
      {"nested skipped elements", "<svg><style>x</style>inner</svg>outer", "outer"},
      {"text after a stray closing script stays", "<p>one</p></script><p>two</p>", "one\ntwo"},
      {"unclosed script hides the rest", "<p>shown</p><script>if (a < b) { hidden }", "shown"},
      {"character references decoded", "<p>A &amp; B &lt;tag&gt; &#20013;&#x6587; caf&eacute;</p>",
       "A & B <tag> 中文 café"},
      {"new-line elements", "<h1>T</h1><h2>a</h2><h3>b</h3><h4>c</h4><ul><li>x</li><li>y</li></ul>a<br>b"
                            "<blockquote>q</blockquote>",
       "T\na\nb\nc\nx\nya\nb\nq"},
      {"other elements add nothing", "<div>a</div><span>b</span><b>c</b>", "abc"},
      {"comments add nothing", "a<!-- hidden -->b", "ab"},
      {"title text included", "<html><head><title>页面标题</title></head><body><p>正文</p></body></html>",
       "页面标题\n正文"},
      {"runs of white space collapse", "<p>a  \t b</p>\n\n\n\n<p>c</p>", "a b\n\nc"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row.
  for (const HtmlCase& c : cases) EXPECT_EQ(readable_html_text(c.html), c.text) << c.name;
}

TEST(HtmlTitle, TakesTheFirstTitleElementAsWritten) {
  const std::vector<HtmlCase> cases = {
      {"plain", "<title>Hello</title>", "Hello"},
      {"letter case and attributes", "<TITLE lang=\"zh\">资料\n  页面</Title>", "资料\n 页面"},
      {"across lines", "<title>\n  Two\n  lines \n</title>", "Two\n lines"},
      {"references kept as written", "<title>A &amp; B</title>", "A &amp; B"},
      {"first of two", "<title>one</title><title>two</title>", "one"},
      {"none", "<p>no title</p>", ""},
  };
  for (const HtmlCase& c : cases) EXPECT_EQ(html_title(c.html), c.text) << c.name;
  // The title is cut to MAX_TITLE_CHARS; the 200 letters only prove this while that limit is below
  // 200.
  EXPECT_EQ(html_title("<title>" + std::string(200, 'x') + "</title>"), std::string(MAX_TITLE_CHARS, 'x'));
}

}  // namespace
