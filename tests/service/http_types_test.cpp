/*
 * Pins how a request target is split and percent-decoded, and how header lookup and replacement
 * treat names that differ only in case.
 */
#include "service/http_types.hpp"

#include <gtest/gtest.h>

using namespace veltrin::service;

TEST(HttpTypes, ParsesTargetIntoDecodedPathAndQuery) {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // Splitting comes before decoding: %26 ends up as an ampersand inside a value, while `+` becomes
  // a space and the fragment is dropped.
  ASSERT_TRUE(parse_target("/api/runs/%E6%9E%90?q=a+b%26c&status=running&flag&=x#frag", path, query));
  EXPECT_EQ(path, "/api/runs/析");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"q", "a b&c"}, {"status", "running"}, {"flag", ""}, {"", "x"}};
  EXPECT_EQ(query, expected);
  EXPECT_FALSE(parse_target("http://example.com/", path, query));
  EXPECT_FALSE(parse_target("*", path, query));
  EXPECT_EQ(percent_decode("%zz%4", false), "%zz%4");
}

TEST(HttpTypes, HeadersAreCaseInsensitiveAndSetReplaces) {
  Headers headers;
  headers.add("Content-Type", "a");
  headers.add("content-type", "b");
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "a");
  headers.set("Content-Type", "c");
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.get("content-type"), "c");
}
