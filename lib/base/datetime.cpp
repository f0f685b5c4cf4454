/*
 * Calendar and RFC 3339 conversions built on std::chrono's calendar types. Days since the Unix
 * epoch map to and from year/month/day through sys_days, and split_days floors seconds into a day
 * and a second within it. parse_rfc3339 checks fixed positions for the date and time, then reads
 * an optional fraction and a required offset, and turns the local time into UTC seconds. Only
 * after that does it judge a leap second, since whether one is allowed depends on the UTC time.
 * format_rfc3339 adds the offset back before splitting, and format_utc_micros floors to
 * microseconds, so a time before the epoch keeps a fraction that counts forward.
 */
#include "base/datetime.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace base::datetime {

namespace chrono = std::chrono;

namespace {

chrono::year_month_day ymd(int64_t year, unsigned month, unsigned day) {
  // A month or day out of range gives a year_month_day whose ok() is false; is_valid_date relies
  // on that.
  return {chrono::year{static_cast<int>(year)}, chrono::month{month}, chrono::day{day}};
}

CivilDate civil(chrono::year_month_day date) {
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day())};
}

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  return chrono::sys_days{ymd(year, month, day)}.time_since_epoch().count();
}

CivilDate civil_from_days(int64_t days) {
  // E.g. days -1 becomes 1969-12-31.
  return civil(chrono::year_month_day{chrono::sys_days{chrono::days{days}}});
}

bool is_leap_year(int64_t year) { return chrono::year{static_cast<int>(year)}.is_leap(); }

bool is_valid_date(int64_t year, unsigned month, unsigned day) {
  return ymd(year, month, day).ok();
}

unsigned day_of_year(const CivilDate& date) {
  const chrono::sys_days day{ymd(date.year, date.month, date.day)};
  const chrono::sys_days first{ymd(date.year, 1, 1)};
  // E.g. 2025-05-30 lies 149 days after 1 January, giving 150.
  return static_cast<unsigned>((day - first).count()) + 1;
}

std::optional<CivilDate> civil_from_day_of_year(int64_t year, unsigned ordinal) {
  const unsigned length = is_leap_year(year) ? 366 : 365;
  // The range is checked first, so ordinal 366 in 2025 gives nullopt instead of rolling into the
  // next year.
  if (ordinal < 1 || ordinal > length) return std::nullopt;
  const chrono::sys_days first{ymd(year, 1, 1)};
  return civil(chrono::year_month_day{first + chrono::days{ordinal - 1}});
}

unsigned weekday(int64_t days) {
  // c_encoding counts from 0 for Sunday; day 0 (1970-01-01) gives 4, a Thursday.
  return chrono::weekday{chrono::sys_days{chrono::days{days}}}.c_encoding();
}

DaySecond split_days(int64_t seconds) {
  const chrono::sys_seconds instant{chrono::seconds{seconds}};
  // floor, not truncation, rounds towards the past: -1 gives day -1 and second 86399.
  const auto day = chrono::floor<chrono::days>(instant);
  return {day.time_since_epoch().count(), (instant - day).count()};
}

namespace {

unsigned days_in_month(int64_t year, unsigned month) {
  const auto last = chrono::year_month_day_last{chrono::year{static_cast<int>(year)},
                                                chrono::month_day_last{chrono::month{month}}};
  return static_cast<unsigned>(last.day());
}

bool digits(std::string_view s, std::size_t pos, std::size_t count, unsigned& out) {
  // The bounds check comes before any indexing, so a short input fails instead of reading past its
  // end.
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
  // Short-circuit order matters: s.size() < 19 is tested before s[4] and the other fixed indexes
  // are read.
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
    // The first fraction digit is worth 100'000'000 ns and each later one a tenth of that; after
    // nine digits scale reaches 0, so later digits add nothing. ".12" gives 120'000'000.
    uint32_t scale = 100'000'000;
    // Any number of digits is valid; those past the nanoseconds are dropped (truncated, so a
    // value never rounds up into the next second).
    while (pos < s.size() && ascii::is_digit(s[pos])) {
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
    // The check pos + 3 >= s.size() guards the read of s[pos + 3]; "+0200" fails there because
    // that character is '0', not ':'.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // E.g. "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                        (leap_second ? 59 : second);
  // E.g. 05:04:05+02:00 gives 03:04:05 UTC.
  const int64_t utc = local - offset;
  if (leap_second) {
    // Inserted at 23:59:60 UTC on the last day of a month only. An instant holds no 61st
    // second: it becomes the last nanosecond of 23:59:59, still before the next day.
    const DaySecond utc_day = split_days(utc);
    const CivilDate date = civil_from_days(utc_day.days);
    // E.g. 16:59:60-07:00 on 30 June is 23:59:59 UTC on that month's last day and is kept;
    // 23:59:60+01:00 is 22:59:59 UTC and is rejected.
    if (utc_day.second != 86399 || date.day != days_in_month(date.year, date.month)) {
      return std::nullopt;
    }
    // This overwrites any fraction, so ".5" on a leap second is dropped.
    nanos = 999'999'999;
  }
  return DateTime{utc, nanos, offset};
}

std::string format_rfc3339(const DateTime& v) {
  // The offset is added back, so the printed fields are the local ones that were parsed.
  const DaySecond local = split_days(v.unix_seconds + v.offset_seconds);
  const int64_t secs = local.second;
  const CivilDate date = civil_from_days(local.days);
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
    out +=
        fmt::format("{}{:02}:{:02}", v.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string format_utc_micros(std::chrono::system_clock::time_point when) {
  const auto micros = chrono::floor<chrono::microseconds>(when);
  const auto whole = chrono::floor<chrono::seconds>(micros);
  // Both floors round towards the past, so -1 µs gives whole second -1 and fraction 999999.
  const int64_t frac = (micros - whole).count();
  const DaySecond day = split_days(whole.time_since_epoch().count());
  const int64_t rem = day.second;
  const CivilDate date = civil_from_days(day.days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", date.year, date.month, date.day,
                     rem / 3600, rem / 60 % 60, rem % 60, frac);
}

std::string utc_now_micros() { return format_utc_micros(std::chrono::system_clock::now()); }

}  // namespace base::datetime
