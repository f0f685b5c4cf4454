// Calendar arithmetic and the RFC 3339 forms used across the project.
// Instants are seconds since the Unix epoch (UTC) plus nanoseconds; an offset is kept beside an
// instant where the text it came from carried one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::datetime {

// Civil dates of the proleptic Gregorian calendar, computed on <chrono>'s calendar types: years
// within std::chrono::year's range (-32767..32767), far past any date we read or write.
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);
bool is_leap_year(int64_t year);
// Whether the month has that day (no 31 June, 29 February in leap years only).
bool is_valid_date(int64_t year, unsigned month, unsigned day);
// 1-based day of the year.
unsigned day_of_year(const CivilDate& date);
std::optional<CivilDate> civil_from_day_of_year(int64_t year, unsigned ordinal);
// 0 for Sunday .. 6 for Saturday.
unsigned weekday(int64_t days);

// Seconds since the epoch as whole days and the second within the day, also before 1970.
struct DaySecond {
  int64_t days;
  int64_t second;  // 0..86399
};
DaySecond split_days(int64_t seconds);

struct DateTime {
  int64_t unix_seconds = 0;  // the instant, UTC
  uint32_t nanos = 0;        // 0..999'999'999
  int32_t offset_seconds = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" with a four-digit year. Fraction digits past the
// ninth are dropped. A leap second (second 60, valid at 23:59:60 UTC on a month's last day)
// reads as 23:59:59.999999999.
std::optional<DateTime> parse_rfc3339(std::string_view text);
// Local date and time at the kept offset; the fraction only when non-zero, trailing zeros
// dropped; "Z" for a zero offset.
std::string format_rfc3339(const DateTime& value);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" for log lines.
std::string utc_now_micros();
std::string format_utc_micros(std::chrono::system_clock::time_point when);

}  // namespace base::datetime
