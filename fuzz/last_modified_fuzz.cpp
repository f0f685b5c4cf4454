// libFuzzer target for the Last-Modified reader. Beyond not crashing: a date that parses,
// written back in the HTTP date form, parses to the same instant; ASCII letter case never
// matters; and the judgement of the header keeps the text exactly as received, calls it newer
// only when its instant is strictly later than the build time, and never fails.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "version/freshness.hpp"

namespace {

// The build time that every input is judged against, and its instant.
constexpr std::string_view kBuildTime = "2026-06-07T23:32:03Z";
constexpr std::int64_t kBuildInstant = 1780875123;
// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr std::int64_t kYearZero = -62167219200;
constexpr std::int64_t kYear10000 = 253402300800;
constexpr std::int64_t kWidestOffset = 100 * 3600;

void require(bool condition) {
  if (!condition) std::abort();
}

std::string http_date(std::int64_t instant) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds when{seconds{instant}};
  const auto days = floor<std::chrono::days>(when);
  const year_month_day date{days};
  const hh_mm_ss time{when - days};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(days).c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string swap_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = base::ascii::to_lower(c) == c ? base::ascii::to_upper(c) : base::ascii::to_lower(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto instant = ravelin::version::parse_rfc2822(text);
  require(ravelin::version::parse_rfc2822(swap_case(text)) == instant);
  if (instant) {
    // Years 0000-9999, moved by at most a zone offset of 99:59 and a leap second.
    require(*instant >= kYearZero - kWidestOffset && *instant <= kYear10000 + kWidestOffset);
    // The HTTP date form is written with a four-digit year, so stay inside those.
    if (*instant >= kYearZero && *instant < kYear10000) {
      require(ravelin::version::parse_rfc2822(http_date(*instant)) == instant);
    }
  }

  auto judged = ravelin::version::judge_freshness(200, text, kBuildTime);
  require(judged.has_value());
  require(judged->local == kBuildTime);
  const bool printable = [&] {
    for (char c : text) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
  }();
  if (judged->remote) {
    require(*judged->remote == text && printable && instant.has_value());
    require(judged->newer == (*instant > kBuildInstant));
  } else {
    require(!judged->newer);
    require(!printable || !instant.has_value());
  }
  return 0;
}
