#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// Timezone-aware UTC time with microsecond precision: the only clock value the
// records and the database hold.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp utc_now();

// "2025-03-01T08:15:30.123456+00:00"; the fraction is left out when it is zero.
std::string format_iso(Timestamp ts);

// Accepts ISO 8601 with a "Z" or numeric offset (at most 23:59 either way)
// and an optional fraction, in years 1 to 9999 both as written and in UTC,
// so whatever it accepts format_iso writes in a form it reads back; nullopt
// for anything else.
std::optional<Timestamp> parse_iso(std::string_view text);

// "YYYY-MM-DD" naming a day of the calendar, in years 1 to 9999.
bool is_calendar_date(std::string_view text);

// "20260301T081530123456Z": sortable and safe inside file names.
std::string format_compact(Timestamp ts);

}  // namespace veltrin
