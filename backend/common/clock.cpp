/*
 * Converts between UTC time points counted in microseconds and their text forms. Writing starts
 * with split, which breaks a time point into calendar fields for both formatters to print. Reading
 * passes one cursor through small readers that must run in text order, since each starts where the
 * last one stopped. parse_iso moves the written time to UTC only after the whole text has matched,
 * and is_calendar_date shares its date step.
 */
#include "common/clock.hpp"

#include <cctype>
#include <cstdio>

namespace veltrin {

namespace {

struct Parts {
  int year, month, day, hour, minute, second;
  long micros;
};

Parts split(Timestamp ts) {
  using namespace std::chrono;
  // Flooring rounds towards the past, so times before 1970 keep a non-negative time of day: one
  // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
  const auto day_point = floor<days>(ts);
  const year_month_day ymd{day_point};
  const hh_mm_ss<microseconds> tod{ts - day_point};
  return Parts{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(tod.hours().count()),
               static_cast<int>(tod.minutes().count()),
               static_cast<int>(tod.seconds().count()),
               static_cast<long>(tod.subseconds().count())};
}

// Takes exactly `count` digits, with no sign or space. On failure `pos` and `out` stay as they
// were.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    // The cast matters because isdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

constexpr int FIRST_YEAR = 1;
constexpr int LAST_YEAR = 9999;

bool read_date(std::string_view text, std::size_t& pos, std::chrono::year_month_day& out) {
  int y = 0, mo = 0, d = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return false;
  }
  out = std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                    std::chrono::day{static_cast<unsigned>(d)}};
  // Four digits cannot exceed 9999, so only the lower bound is tested. Impossible days such as
  // 2025-02-29 are held in `out` until ok() refuses them.
  return y >= FIRST_YEAR && out.ok();
}

}  // namespace

Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

namespace {

// Fills the field from its last digit backwards, so 7 in width 2 gives "07". The value must be
// non-negative and fit the width, as higher digits would be dropped.
void put_digits(char*& out, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

}  // namespace

// Every event and record carries time stamps, so this is written digit by
// digit rather than through printf's format parsing.
std::string format_iso(Timestamp ts) {
  const Parts p = split(ts);
  // Years outside four digits go through snprintf, which widens the field and writes a minus sign;
  // put_digits can do neither.
  if (p.year < 0 || p.year > 9999) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    std::string text = buffer;
    if (p.micros != 0) {
      std::snprintf(buffer, sizeof buffer, ".%06ld", p.micros);
      text += buffer;
    }
    return text + "+00:00";
  }
  // The longest text written here is 32 characters. It has no terminator, so the string is built
  // from the two pointers.
  char buffer[40];
  char* out = buffer;
  put_digits(out, p.year, 4);
  *out++ = '-';
  put_digits(out, p.month, 2);
  *out++ = '-';
  put_digits(out, p.day, 2);
  *out++ = 'T';
  put_digits(out, p.hour, 2);
  *out++ = ':';
  put_digits(out, p.minute, 2);
  *out++ = ':';
  put_digits(out, p.second, 2);
  if (p.micros != 0) {
    *out++ = '.';
    put_digits(out, p.micros, 6);
  }
  for (const char c : {'+', '0', '0', ':', '0', '0'}) *out++ = c;
  return std::string(buffer, out);
}

// The fraction is written even when zero, which keeps the width fixed for four-digit years; text
// order then equals time order.
std::string format_compact(Timestamp ts) {
  const Parts p = split(ts);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d%06ldZ", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.micros);
  return buffer;
}

std::optional<Timestamp> parse_iso(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  year_month_day ymd;
  int h = 0, mi = 0, s = 0;
  if (!read_date(text, pos, ymd)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s)) {
    return std::nullopt;
  }
  long micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the sixth are consumed but dropped, which truncates the fraction and keeps
      // `micros` from overflowing.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and is multiplied five times to
    // 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes alike, so "-05:30" gives -330. The offset is subtracted
    // below: 08:15 at "+08:00" is 00:15 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;  // a naive time is not a timezone-aware time
  }
  // Ranges must be checked before the sum, because adding hours{24} would silently roll into the
  // next day. A leap second written as 60 is refused.
  if (pos != text.size() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const Timestamp at = Timestamp{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros} -
                       minutes{offset_minutes};
  // An offset can carry the last day of 9999 into year 10000 or the first
  // day of year 1 into year 0, neither of which a stored time can hold.
  const int utc_year = static_cast<int>(year_month_day{floor<days>(at)}.year());
  if (utc_year < FIRST_YEAR || utc_year > LAST_YEAR) return std::nullopt;
  return at;
}

bool is_calendar_date(std::string_view text) {
  std::size_t pos = 0;
  std::chrono::year_month_day ymd;
  // read_date stops after ten characters, so the length test is what refuses a date followed by a
  // time.
  return read_date(text, pos, ymd) && pos == text.size();
}

}  // namespace veltrin
