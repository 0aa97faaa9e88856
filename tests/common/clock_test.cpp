/*
 * Checks the clock helpers by turning times into text and text into times, with tables of input
 * and expected output. Formatting is checked first; the parsing test then leans on it, since a
 * parsed time is compared through the text it formats to. Calendar dates are checked apart, and
 * the last test sends the current time through both directions.
 */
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
  // Years are padded to four characters and fractions to six digits, so year 1 with 7 microseconds
  // gives "0001" and ".000007". A fifth digit widens the year, and a minus sign counts towards the
  // four: -5 becomes "-005".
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
  // The offset is subtracted, so 10:15:30.5+02:00 becomes 08:15:30.500000 in UTC. A seventh
  // fraction digit is cut, not rounded: .1234567 gives .123456. The year is checked twice:
  // 9999-12-31T23:59:59-00:01 falls in year 10000 once in UTC, while 0000-12-31T23:30:00-01:00
  // would land in year 1 but is written in year 0.
  const Case cases[] = {
      {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"2025-03-01T10:15:30.5+02:00", "2025-03-01T08:15:30.500000+00:00"},
      {"2025-03-01T08:15:30.1234567+00:00", "2025-03-01T08:15:30.123456+00:00"},
      {"2025-03-01T08:15:30", nullptr},
      {"2025-02-30T08:15:30Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"not a time", nullptr},
      // Offsets up to 23:59 either way; nothing beyond.
      {"2025-03-01T08:15:30+23:59", "2025-02-28T08:16:30+00:00"},
      {"2025-03-01T08:15:30-23:59", "2025-03-02T08:14:30+00:00"},
      {"2025-03-01T08:15:30+24:00", nullptr},
      {"2025-03-01T08:15:30-24:00", nullptr},
      {"2025-03-01T08:15:30+99:99", nullptr},
      {"2025-03-01T08:15:30+05:60", nullptr},
      // Years 1 to 9999, as written and once in UTC.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999+00:00"},
      {"9999-12-31T23:59:59-00:01", nullptr},
      {"9999-12-31T12:00:00-12:00", nullptr},
      {"0001-01-01T00:00:00+00:01", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"0000-12-31T23:30:00-01:00", nullptr},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_iso(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // Stops the test here, because the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(format_iso(*parsed), c.expected) << c.text;
    }
  }
}

TEST(Clock, CalendarDatesAreRealDaysOfYearsOneTo9999) {
  for (const char* text : {"2026-02-28", "2024-02-29", "0001-01-01", "9999-12-31"}) {
    EXPECT_TRUE(is_calendar_date(text)) << text;
  }
  // Besides days that do not exist, these break the fixed shape: a month of one digit, a time
  // after the date, a fifth year digit, a sign in place of a digit.
  for (const char* text : {"0000-01-01", "2026-02-30", "2026-13-01", "2026-00-10", "2026-1-01", "2026-01-01T00:00:00Z",
                           "10000-01-01", "+202-01-01", ""}) {
    EXPECT_FALSE(is_calendar_date(text)) << text;
  }
}

TEST(Clock, RoundTripsNow) {
  const auto now = utc_now();
  // Holds only while utc_now gives nothing finer than the six fraction digits that are written. A
  // failed parse gives an empty optional, which never equals a time.
  EXPECT_EQ(parse_iso(format_iso(now)), now);
}
