#include "base/datetime.hpp"

#include <fmt/format.h>

namespace base::datetime {

// Howard Hinnant's civil-calendar algorithms (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned day_of_year(const CivilDate& date) {
  return static_cast<unsigned>(days_from_civil(date.year, date.month, date.day) -
                               days_from_civil(date.year, 1, 1)) +
         1;
}

std::optional<CivilDate> civil_from_day_of_year(int64_t year, unsigned ordinal) {
  unsigned length = is_leap_year(year) ? 366 : 365;
  if (ordinal < 1 || ordinal > length) return std::nullopt;
  return civil_from_days(days_from_civil(year, 1, 1) + ordinal - 1);
}

namespace {

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool digits(std::string_view s, std::size_t pos, std::size_t count, unsigned& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is a leap second; whether it may stand here is checked once the offset is known.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  const bool leap_second = second == 60;
  std::size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    uint32_t scale = 100'000'000;
    // Any number of digits is valid; those past the nanoseconds are dropped (truncated, so a
    // value never rounds up into the next second).
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                        (leap_second ? 59 : second);
  const int64_t utc = local - offset;
  if (leap_second) {
    // Inserted at 23:59:60 UTC on the last day of a month only. An instant holds no 61st
    // second: it becomes the last nanosecond of 23:59:59, still before the next day.
    const int64_t utc_day = utc >= 0 ? utc / 86400 : -((-utc + 86399) / 86400);
    const CivilDate date = civil_from_days(utc_day);
    if (utc - utc_day * 86400 != 86399 || date.day != days_in_month(date.year, date.month)) {
      return std::nullopt;
    }
    nanos = 999'999'999;
  }
  return DateTime{utc, nanos, offset};
}

std::string format_rfc3339(const DateTime& v) {
  int64_t local = v.unix_seconds + v.offset_seconds;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  CivilDate date = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                date.day, secs / 3600, secs / 60 % 60, secs % 60);
  if (v.nanos != 0) {
    std::string frac = fmt::format("{:09}", v.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (v.offset_seconds == 0) {
    out += 'Z';
  } else {
    int32_t off = v.offset_seconds < 0 ? -v.offset_seconds : v.offset_seconds;
    out += fmt::format("{}{:02}:{:02}", v.offset_seconds < 0 ? '-' : '+', off / 3600,
                       off / 60 % 60);
  }
  return out;
}

std::string format_utc_micros(std::chrono::system_clock::time_point when) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  int64_t secs = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
  auto frac = static_cast<int64_t>(micros - secs * 1'000'000);
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year, date.month, date.day,
                     rem / 3600, rem / 60 % 60, rem % 60, frac);
}

std::string utc_now_micros() { return format_utc_micros(std::chrono::system_clock::now()); }

}  // namespace base::datetime
