/*
 * Checks how uploaded bytes become cleaned text with a media type, and how unsuitable files are
 * turned away. Text cleaning and hashing are tested directly, then whole files are passed through
 * extraction with a file name whose extension selects the reader. Extraction ends in one of three
 * ways that the tests keep apart: a result, a SourceRefused with a message for the user, or an
 * UnreadableDocument when the bytes do not match the claimed format. The PDF and DOCX inputs are
 * built in memory, so no sample files are needed.
 */
#include "sources/text_extraction.hpp"

#include "support/document_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace veltrin::sources;
using veltrin::testing::make_docx;
using veltrin::testing::make_pdf;
using veltrin::testing::make_zip;

namespace {

struct TextCase {
  const char* name;
  // A std::string so that it can hold a NUL. Those cases pass the length explicitly, since
  // construction from a bare literal would stop at the first NUL.
  std::string input;
  std::string expected;
};

// The order of steps shows in the case with a NUL among line feeds: removing the NUL first leaves
// three line feeds in a row, which then shrink to two. Collapsing first would see runs of one and
// two and leave three behind.
TEST(CleanText, FollowsItsRulesInOrder) {
  const std::vector<TextCase> cases = {
      {"nul removed", std::string("a\0b", 3), "ab"},
      {"spaces and tabs become one space", "a \t \t b", "a b"},
      {"five blank lines keep one", "a\n\n\n\n\n\nb", "a\n\nb"},
      {"two line feeds stay", "a\n\nb", "a\n\nb"},
      {"spaces between line feeds are not line feeds", "a\n \n \nb", "a\n \n \nb"},
      {"nul inside a run of line feeds", std::string("a\n\0\n\nb", 6), "a\n\nb"},
      {"unicode white space trimmed", "\xE3\x80\x80 text \n\t", "text"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(clean_text(c.input), c.expected) << c.name;
}

TEST(CleanText, KeepsTheFirstCharactersAfterTrimming) {
  std::string long_text = "  ";
  // Ten characters more than the limit, after two leading spaces. If the text were cut before
  // trimming, the spaces would use up two places and the result would be two characters short.
  for (std::size_t i = 0; i < MAX_EXTRACTED_CHARS + 10; ++i) long_text += "中";
  const std::string cleaned = clean_text(long_text);
  // The character takes three bytes in UTF-8, so the byte size is three times the limit, which is
  // counted in characters.
  EXPECT_EQ(cleaned.size(), MAX_EXTRACTED_CHARS * 3);
  EXPECT_TRUE(cleaned.starts_with("中"));
}

TEST(ContentHash, IsTheLowerCaseSha256OfTheBytes) {
  EXPECT_EQ(content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// What a file gives: its text and media type, or the refusal's message, or
// (when `unreadable`) the reader's own failure.
struct FileCase {
  const char* name;
  std::string filename;
  // A function rather than a string, so each document is built when its row is run and not while
  // the table is being set up.
  std::function<std::string()> bytes;
  std::string text;
  std::string media_type;
  std::string refusal;
  // Kept apart from `refusal` because these rows check the exception type alone and give no
  // message.
  bool unreadable = false;
};

std::string gb18030_chinese() {
  // "中文资料" in GB18030.
  return "\xD6\xD0\xCE\xC4\xD7\xCA\xC1\xCF";
}

// Pages are numbered from 1. The closing word matters to searches: "page 1" alone would also match
// page 10 or page 100, but "page 1 marker" matches just the first page.
std::vector<std::string> numbered_pages(int count) {
  std::vector<std::string> pages;
  for (int i = 1; i <= count; ++i) pages.push_back("page " + std::to_string(i) + " marker");
  return pages;
}

TEST(ExtractFileText, AnswersEachKindOfFileAsItShould) {
  // Declared before the table because one row's lambda holds a reference to it and reads it when
  // the loop calls that lambda.
  const std::string oversized_text(MAX_UPLOAD_BYTES + 1, 'a');
  const std::vector<FileCase> cases = {
      {"exactly 10 MiB passes the size check", "big.txt", [] { return std::string(MAX_UPLOAD_BYTES, 'a'); },
       std::string(MAX_EXTRACTED_CHARS, 'a'), "text/plain", ""},
      {"one byte more is refused", "big.txt", [&] { return oversized_text; }, "", "", "单个文件不能超过 10 MB"},
      {"extension letter case ignored", "notes.TXT", [] { return std::string("第一行\n第二行"); }, "第一行\n第二行",
       "text/plain", ""},
      {"json media type", "data.json", [] { return std::string("{\"a\": 1}"); }, "{\"a\": 1}", "application/json", ""},
      {"no extension", "资料", [] { return std::string("text"); }, "", "", "支持 TXT、Markdown、CSV、JSON、PDF 和 DOCX 文件"},
      {"spreadsheet", "table.xlsx", [] { return std::string("PK"); }, "", "", "支持 TXT、Markdown、CSV、JSON、PDF 和 DOCX 文件"},
      {"GB18030 Chinese", "gb.txt", [] { return gb18030_chinese(); }, "中文资料", "text/plain", ""},
      {"GB18030 undecodable bytes replaced", "gb.csv", [] { return gb18030_chinese() + "\x81"; },
       "中文资料\xEF\xBF\xBD", "text/plain", ""},
      {"UTF-8 byte-order mark dropped", "bom.md", [] { return std::string("\xEF\xBB\xBF# 标题"); }, "# 标题",
       "text/plain", ""},
      {"blank text file", "empty.txt", [] { return std::string(" \n\t "); }, "", "", "文件中没有提取到可读文字"},
      {"text PDF", "report.pdf", [] { return make_pdf({"first page", "second page"}); },
       "first page\n\nsecond page", std::string(PDF_MEDIA_TYPE), ""},
      {"encrypted PDF", "secret.pdf", [] { return make_pdf({"hidden"}, true); }, "", "", "暂不支持加密 PDF"},
      {"DOCX paragraphs", "plan.docx", [] { return make_docx({"第一段", "", "第三段 <b>"}); },
       "第一段\n\n第三段 <b>", std::string(DOCX_MEDIA_TYPE), ""},
      {"DOCX whose text is not UTF-8", "latin.docx",
       [] {
         // The byte E9 followed by "<" is not valid UTF-8, so the expected text has the
         // replacement character U+FFFD (EF BF BD) in its place and keeps the rest.
         return make_zip("word/document.xml", "<w:document><w:body><w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>"
                                              "</w:body></w:document>");
       },
       "caf\xEF\xBF\xBD", std::string(DOCX_MEDIA_TYPE), ""},
      {"DOCX without text", "empty.docx", [] { return make_docx({"", " "}); }, "", "", "文件中没有提取到可读文字"},
      {"a text file named .pdf", "fake.pdf", [] { return std::string("just text"); }, "", "", "", true},
      {"a text file named .docx", "fake.docx", [] { return std::string("just text"); }, "", "", "", true},
      {"a ZIP without a document named .docx", "other.docx", [] { return make_zip("readme.txt", "hi"); }, "", "",
       "", true},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the expectations below, so a failure while making the input is not mistaken for
    // the extractor's own exception.
    const std::string bytes = c.bytes();
    // Tested before `refusal`, which is empty in these rows: without this branch they would fall
    // through to the comparison of a successful result.
    if (c.unreadable) {
      EXPECT_THROW(extract_file_text(c.filename, bytes), UnreadableDocument);
      continue;
    }
    if (!c.refusal.empty()) {
      try {
        extract_file_text(c.filename, bytes);
        // Reached only when extraction returned normally. It records the failure and lets the
        // remaining rows run.
        ADD_FAILURE() << "accepted";
      } catch (const SourceRefused& refusal) {
        EXPECT_EQ(std::string(refusal.what()), c.refusal);
      }
      continue;
    }
    const ExtractedText extracted = extract_file_text(c.filename, bytes);
    EXPECT_EQ(extracted.text, c.text);
    EXPECT_EQ(extracted.media_type, c.media_type);
  }
}

TEST(ExtractFileText, ReadsNoMoreThanTwoHundredPdfPages) {
  // One page over the limit. The document is still accepted, with pages 1 to 200 read and page 201
  // left out.
  const std::string text = extract_file_text("long.pdf", make_pdf(numbered_pages(201))).text;
  EXPECT_NE(text.find("page 1 marker"), std::string::npos);
  EXPECT_NE(text.find("page 200 marker"), std::string::npos);
  EXPECT_EQ(text.find("page 201 marker"), std::string::npos);
}

TEST(ExtractFileText, RefusesADocxWhoseDocumentInflatesPastTheBound) {
  // Megabytes of one repeated paragraph deflate to a few hundred kilobytes.
  std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
  const std::string paragraph = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  while (xml.size() <= MAX_DOCX_PART_BYTES) xml += paragraph;
  // The loop stops as soon as the size passes the limit, so the document is over it by less than
  // one paragraph before the closing tags are added.
  xml += "</w:body></w:document>";
  const std::string bomb = make_zip("word/document.xml", xml);
  // The compressed archive has to fit the upload limit; otherwise it would be refused for its file
  // size and the check on inflated size would not be reached.
  ASSERT_LT(bomb.size(), MAX_UPLOAD_BYTES);
  try {
    extract_file_text("bomb.docx", bomb);
    ADD_FAILURE() << "accepted";
  } catch (const SourceRefused& refusal) {
    EXPECT_EQ(std::string(refusal.what()), "DOCX 文件解压后过大，无法读取");
  }
}

// The sizes an archive declares for an entry, in its local header and its
// central directory, set to `size`.
std::string with_declared_size(std::string zip, std::uint32_t size) {
  // Writes the size as four bytes, lowest first, as ZIP stores its numbers: 4096 is 0x1000 and
  // becomes 00 10 00 00.
  const auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // In a local file header the uncompressed size begins 22 bytes after the signature. The search
  // resumes behind each signature, so every match in the archive is changed.
  for (std::size_t pos = zip.find("PK\x03\x04"); pos != std::string::npos; pos = zip.find("PK\x03\x04", pos + 4)) {
    put(pos + 22);
  }
  // The same field lies 24 bytes into a central directory entry, because that header has an extra
  // two-byte version field near its start.
  for (std::size_t pos = zip.find("PK\x01\x02"); pos != std::string::npos; pos = zip.find("PK\x01\x02", pos + 4)) {
    put(pos + 24);
  }
  return zip;
}

TEST(ExtractFileText, NeverInflatesMoreThanTheArchiveDeclaredOrTheBound) {
  std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
  const std::string paragraph = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  while (xml.size() <= MAX_DOCX_PART_BYTES) xml += paragraph;
  xml += "</w:body></w:document>";
  // Declared small, inflating far beyond: the reader stops at what it was told.
  const std::string lying = with_declared_size(make_zip("word/document.xml", xml), 4096);
  // Either exception is accepted: the document may be refused as too large or found unreadable
  // because its data disagrees with the declared size. Only a normal return fails the test.
  bool refused = false;
  try {
    extract_file_text("lying.docx", lying);
  } catch (const SourceRefused&) {
    refused = true;
  } catch (const UnreadableDocument&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
