/*
 * Checks text helpers that count, trim and fold by Unicode character rather than by byte.
 */
#include "common/unicode_text.hpp"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(UnicodeText, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(code_point_prefix("你好世界", 2), "你好");
  EXPECT_EQ(code_point_prefix("\xF0\x9F\x98\x80!", 1), "\xF0\x9F\x98\x80");  // outside the BMP
  // Each invalid byte counts as one character and is kept as it is, whereas collapse_whitespace
  // replaces it with U+FFFD.
  EXPECT_EQ(code_point_prefix("\xFF\xFE" "a", 2), "\xFF\xFE");
  EXPECT_EQ(code_point_prefix("你好", 5), "你好");
  EXPECT_EQ(code_point_prefix("abc", 0), "");
}

TEST(UnicodeText, CollapsesAndTrimsEveryKindOfWhiteSpace) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"  a \t\n b  ", "a b"},
      {"\u3000预算\u3000\u3000有限\u00A0", "预算 有限"},  // ideographic and no-break spaces
      {"a\u2028b", "a b"},
      {" \t\n", ""},
      {"", ""},
      {"x\xFFy", "x\uFFFDy"},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_whitespace(c.input), c.expected) << c.input;
}

TEST(UnicodeText, FoldsAndLowersBeyondAscii) {
  EXPECT_EQ(case_fold("Straße NVDA"), "strasse nvda");
  // Folding maps the final sigma to the ordinary σ, so both spellings of a word compare equal.
  EXPECT_EQ(case_fold("ΣΊΣΥΦΟΣ"), "σίσυφοσ");
  EXPECT_EQ(case_fold("中文不变"), "中文不变");
  EXPECT_EQ(to_lower("GDP Ärger"), "gdp ärger");
  EXPECT_EQ(to_lower("Straße"), "straße");
}
