/*
 * Tests of the datetime functions. RFC 3339 text is parsed and re-formatted into its normal form,
 * and malformed text, including misplaced leap seconds, is rejected. An offset is kept while the
 * instant stays comparable across zones. Day counts and weekdays are checked against known dates
 * at the calendar's edges, split_days is checked to floor towards the past, and microsecond
 * timestamps are checked on both sides of the epoch.
 */
#include "base/datetime.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>

namespace {

using namespace base::datetime;

TEST(DateTime, Rfc3339RoundTripsToNormalForm) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.000+00:00", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.120-00:00", "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05+02:00", "2024-01-02T03:04:05+02:00"},
      {"2024-02-29t23:59:59.123456789-05:30", "2024-02-29T23:59:59.123456789-05:30"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00+01:00", "0001-01-01T00:00:00+01:00"},
      // Digits past the nanoseconds are valid and dropped, never rounded into the next second.
      {"2024-01-02T03:04:05.1234567890Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:59.99999999999999Z", "2024-01-02T03:04:59.999999999Z"},
      // A leap second is the last instant of its UTC day, at whatever offset it was written.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:59.999999999Z"},
      {"2015-06-30T16:59:60-07:00", "2015-06-30T16:59:59.999999999-07:00"},
      {"2017-01-01T05:29:60+05:30", "2017-01-01T05:29:59.999999999+05:30"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(format_rfc3339(*parsed), c.out);
  }
}

TEST(DateTime, OffsetIsKeptButInstantCompares) {
  auto a = parse_rfc3339("2024-01-02T05:04:05+02:00");
  auto b = parse_rfc3339("2024-01-02T03:04:05Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->unix_seconds, b->unix_seconds);
  // 7200 is +02:00 in seconds.
  EXPECT_EQ(a->offset_seconds, 7200);
}

TEST(DateTime, RejectsMalformed) {
  // E.g. "2016-12-31T23:59:60+01:00" is 22:59:60 UTC, and "+2024-…" fails because its first four
  // characters are not all digits.
  for (std::string_view bad :
       {"", "2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05Z", "24-01-02T03:04:05Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-02T24:00:00Z",
        "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0200", "2024-01-02T03:04:05Zjunk",
        "+2024-01-02T03:04:05Z",
        // Second 60 away from 23:59:60 UTC on a month's last day, or past 60.
        "2024-01-02T03:04:60Z", "2016-12-30T23:59:60Z", "2016-12-31T23:58:60Z",
        "2016-12-31T23:59:60+01:00", "2016-12-31T23:59:61Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(DateTime, DayOfYear) {
  // 31 + 28 + 31 + 30 + 30 = 150.
  EXPECT_EQ(day_of_year({2025, 5, 30}), 150u);
  EXPECT_EQ(day_of_year({2024, 12, 31}), 366u);
  auto d = civil_from_day_of_year(2024, 60);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->month, 2u);
  EXPECT_EQ(d->day, 29u);
  EXPECT_FALSE(civil_from_day_of_year(2025, 366));
  EXPECT_TRUE(civil_from_day_of_year(2024, 366));
}

// Days since the epoch against dates known from elsewhere, at the edges callers reach: before
// 1970, year 0, leap days and the ends of the four-digit years with a day's offset either way.
TEST(DateTime, CivilDaysAndWeekdays) {
  struct Case {
    CivilDate date;
    int64_t days;
    unsigned weekday;  // 0 Sunday
  };
  const Case cases[] = {
      {{1970, 1, 1}, 0, 4},       {{1969, 12, 31}, -1, 3},      {{2000, 2, 29}, 11016, 2},
      {{2024, 3, 1}, 19783, 5},   {{1900, 3, 1}, -25508, 4},    {{0, 1, 1}, -719528, 6},
      {{-1, 12, 31}, -719529, 5}, {{9999, 12, 31}, 2932896, 5}, {{10000, 1, 1}, 2932897, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(std::tuple(back.year, back.month, back.day),
              std::tuple(c.date.year, c.date.month, c.date.day));
    EXPECT_EQ(weekday(c.days), c.weekday) << c.days;
  }
}

TEST(DateTime, ValidDates) {
  struct Case {
    int64_t year;
    unsigned month, day;
    bool valid;
  };
  const Case cases[] = {
      {2024, 2, 29, true}, {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {2024, 6, 30, true}, {2024, 6, 31, false}, {2024, 12, 31, true}, {2024, 1, 0, false},
      {2024, 0, 1, false}, {2024, 13, 1, false}, {0, 2, 29, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_date(c.year, c.month, c.day), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DateTime, SplitDaysRoundsTowardsThePast) {
  struct Case {
    int64_t seconds, days, second;
  };
  const Case cases[] = {
      {0, 0, 0},
      {86399, 0, 86399},
      {86400, 1, 0},
      {-1, -1, 86399},
      {-86400, -1, 0},
      {-86401, -2, 86399},
      {1'700'000'000, 19675, 80000},
  };
  for (const auto& c : cases) {
    const DaySecond split = split_days(c.seconds);
    EXPECT_EQ(std::pair(split.days, split.second), std::pair(c.days, c.second)) << c.seconds;
  }
}

TEST(DateTime, MicrosecondTimestamp) {
  using std::chrono::microseconds;
  auto t = std::chrono::system_clock::time_point(microseconds(1'700'000'000'000'007));
  // The count is 1'700'000'000 seconds plus 7 µs; the whole seconds give 22:13:20 on 2023-11-14.
  EXPECT_EQ(format_utc_micros(t), "2023-11-14T22:13:20.000007Z");
  // Before the epoch the fraction still counts forward from the whole second.
  t = std::chrono::system_clock::time_point(microseconds(-1));
  EXPECT_EQ(format_utc_micros(t), "1969-12-31T23:59:59.999999Z");
}

}  // namespace
