/*
 * Checks that UnicodeRegex works on characters while reporting positions as byte offsets into
 * UTF-8 text. Malformed patterns are refused on construction, malformed text when it is searched.
 */
#include "common/unicode_regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace veltrin;

TEST(UnicodeRegex, ClassesCoverEveryScript) {
  const UnicodeRegex digit(R"(\d)");
  EXPECT_TRUE(digit.search("第１２题"));  // full-width digits
  EXPECT_FALSE(digit.search("十二"));
  const UnicodeRegex word_run(R"([\W_]+)");
  EXPECT_EQ(word_run.replace_all("熵，是 entropy_的量度！", ""), "熵是entropy的量度");
}

TEST(UnicodeRegex, FindsMatchesAsByteOffsetsFromAStartPoint) {
  const UnicodeRegex number(R"(\d+)");
  const std::string text = "约 12 和 345";
  const auto first = number.find(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(text.substr(first->begin, first->end - first->begin), "12");
  const auto second = number.find(text, first->end);
  ASSERT_TRUE(second);
  EXPECT_EQ(text.substr(second->begin, second->end - second->begin), "345");
  // The text is 14 bytes long and 345 ends at 14, so this search starts at the very end; the next
  // starts past it and also finds nothing instead of failing.
  EXPECT_FALSE(number.find(text, second->end));
  EXPECT_FALSE(number.find(text, text.size() + 1));
  EXPECT_EQ(number.count(text), 2u);
}

TEST(UnicodeRegex, EmptyMatchesAdvanceByWholeCharacters) {
  const UnicodeRegex nothing("x*");
  // Empty matches fall before each character and at the end, giving 3; stepping by bytes would
  // give 7.
  EXPECT_EQ(nothing.count("中文"), 3u);
  EXPECT_EQ(nothing.replace_all("中x文", "-"), "-中--文-");
}

TEST(UnicodeRegex, ReplacementIsLiteral) {
  const UnicodeRegex stars(R"(\*\*)");
  EXPECT_EQ(stars.replace_all("**重点** $1", "$1\\"), "$1\\重点$1\\ $1");
}

TEST(UnicodeRegex, RefusesMalformedPatternsAndText) {
  EXPECT_THROW(UnicodeRegex("(unclosed"), std::invalid_argument);
  const UnicodeRegex any(".");
  EXPECT_THROW((void)any.search("ok\xFF"), std::runtime_error);
}

TEST(UnicodeRegex, MovedInstanceKeepsWorking) {
  UnicodeRegex source("abc");
  UnicodeRegex moved(std::move(source));
  EXPECT_TRUE(moved.search("xabcx"));
}
