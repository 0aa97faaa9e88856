#include "common/clock.hpp"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(Clock, FormatsUtcWithOffsetAndOptionalMicroseconds) {
  const auto base = *parse_iso("2025-03-01T08:15:30+00:00");
  EXPECT_EQ(format_iso(base), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(format_iso(base + std::chrono::microseconds(123456)), "2025-03-01T08:15:30.123456+00:00");
  EXPECT_EQ(format_compact(base + std::chrono::microseconds(123456)), "20250301T081530123456Z");
  // Every field at its padding, and years the four digits do not cover.
  using std::chrono::microseconds;
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const struct {
    Timestamp at;
    const char* expected;
  } cases[] = {
      {Timestamp(sys_days(std::chrono::year(1) / 1 / 2)) + 1h + 2min + 3s + microseconds(7),
       "0001-01-02T01:02:03.000007+00:00"},
      {Timestamp(sys_days(std::chrono::year(999) / 12 / 31)) + 23h + 59min + 59s + microseconds(999999),
       "0999-12-31T23:59:59.999999+00:00"},
      {Timestamp(sys_days(std::chrono::year(12345) / 6 / 7)) + microseconds(500000), "12345-06-07T00:00:00.500000+00:00"},
      {Timestamp(sys_days(std::chrono::year(-5) / 6 / 7)), "-005-06-07T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso(c.at), c.expected);
}

TEST(Clock, ParsesOffsetsAndRejectsNaiveTimes) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"2025-03-01T10:15:30.5+02:00", "2025-03-01T08:15:30.500000+00:00"},
      {"2025-03-01T08:15:30.1234567+00:00", "2025-03-01T08:15:30.123456+00:00"},
      {"2025-03-01T08:15:30", nullptr},
      {"2025-02-30T08:15:30Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"not a time", nullptr},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_iso(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(format_iso(*parsed), c.expected) << c.text;
    }
  }
}

TEST(Clock, RoundTripsNow) {
  const auto now = utc_now();
  EXPECT_EQ(parse_iso(format_iso(now)), now);
}
