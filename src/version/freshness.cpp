/*
 * Decides whether a newer release is published by reading the registry's Last-Modified header as
 * an RFC 2822 date and comparing it with the build time. Scanner is a forward-only cursor;
 * parse_rfc2822 moves it through day name, date, time and zone in that order, and any mismatch
 * gives nullopt. judge_freshness treats a bad status and a missing, unprintable or unparsable
 * header as an unknown remote date rather than an error. fetch_remote_freshness sends the HEAD and
 * hands the answer to it.
 */
#include "version/freshness.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "base/datetime.hpp"
#include "version/build_info.hpp"
#include "version/registry.hpp"

namespace ravelin::version {
namespace {

// Sunday first: the index is compared directly with base::datetime::weekday's result.
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};
// The index plus one is the month number, January being 1.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

// Zone names of RFC 2822 with their offsets in hours. The military letters are "-0000" there:
// an unknown zone, read as UTC.
struct NamedZone {
  std::string_view name;
  int hours;
};
constexpr NamedZone kNamedZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4},
                                     {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                     {"pst", -8}, {"pdt", -7}};

constexpr char lower(char c) { return base::ascii::to_lower(c); }
using base::ascii::is_alpha;
using base::ascii::is_digit;

// A cursor over the date text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // Folding white space (the value holds no line breaks): true when any was skipped.
  bool skip_space() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    return pos_ > start;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }
  struct Number {
    int value;
    std::size_t digits;
  };
  // `min` to `max` digits, no more following.
  std::optional<Number> number(std::size_t min, std::size_t max) {
    // The whole digit run is counted first, so "123" asked for one or two digits fails instead of
    // reading "12"; on failure the cursor does not move.
    std::size_t end = pos_;
    while (end < text_.size() && is_digit(text_[end])) ++end;
    const std::size_t count = end - pos_;
    if (count < min || count > max) return std::nullopt;
    int value = 0;
    for (; pos_ < end; ++pos_) value = value * 10 + (text_[pos_] - '0');
    return Number{value, count};
  }
  // A run of letters, lower-cased.
  std::string word() {
    std::string out;
    while (pos_ < text_.size() && is_alpha(text_[pos_])) out.push_back(lower(text_[pos_++]));
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

template <std::size_t N>
std::optional<unsigned> index_of(const std::array<std::string_view, N>& names,
                                 std::string_view name) {
  auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  return static_cast<unsigned>(found - names.begin());
}

std::optional<int> zone_offset_seconds(Scanner& in) {
  const bool east = in.literal('+');
  if (east || in.literal('-')) {
    auto digits = in.number(4, 4);
    // Minutes above 59 are refused, while any two-digit hour passes.
    if (!digits || digits->value % 100 > 59) return std::nullopt;
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds.
    const int seconds = (digits->value / 100) * 3600 + (digits->value % 100) * 60;
    return east ? seconds : -seconds;
  }
  const std::string name = in.word();
  // "j" is not a zone letter, so it falls through the named zones and is refused.
  if (name.size() == 1 && name != "j") return 0;
  for (const auto& zone : kNamedZones) {
    if (zone.name == name) return zone.hours * 3600;
  }
  // Unknown names, and no letters at all, are refused.
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  Scanner in(text);
  in.skip_space();

  std::optional<unsigned> weekday;
  // A day name is optional, but letters here must be a known day followed by a comma.
  if (std::string name = in.word(); !name.empty()) {
    weekday = index_of(kDayNames, name);
    in.skip_space();
    if (!weekday || !in.literal(',')) return std::nullopt;
    in.skip_space();
  }

  auto day = in.number(1, 2);
  // The separating white space is required: skip_space answers false when there is none, and the
  // text is refused.
  if (!day || !in.skip_space()) return std::nullopt;
  auto month = index_of(kMonthNames, in.word());
  if (!month || !in.skip_space()) return std::nullopt;
  auto year = in.number(2, 4);
  if (!year || !in.skip_space()) return std::nullopt;
  // The obsolete short years: two digits name 1950-2049, three count from 1900.
  std::int64_t full_year = year->value;
  // "99" gives 1999, "49" gives 2049, and "107" gives 2007 on the next line.
  if (year->digits == 2) full_year += year->value < 50 ? 2000 : 1900;
  if (year->digits == 3) full_year += 1900;

  auto hour = in.number(2, 2);
  if (!hour || !in.literal(':')) return std::nullopt;
  auto minute = in.number(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds are optional and count as 0 when absent.
  if (in.literal(':')) {
    auto s = in.number(2, 2);
    if (!s) return std::nullopt;
    second = s->value;
  }
  if (!in.skip_space()) return std::nullopt;
  auto offset = zone_offset_seconds(in);
  if (!offset) return std::nullopt;
  in.skip_space();
  // Trailing white space is allowed; any other text left over refuses the date.
  if (!in.at_end()) return std::nullopt;

  // A leap second (60) counts as the first second of the next minute.
  if (hour->value > 23 || minute->value > 59 || second > 60 || day->value < 1) {
    return std::nullopt;
  }
  const unsigned month_number = *month + 1;
  const auto day_number = static_cast<unsigned>(day->value);
  if (!base::datetime::is_valid_date(full_year, month_number, day_number)) return std::nullopt;
  const std::int64_t days = base::datetime::days_from_civil(full_year, month_number, day_number);
  // A day name that disagrees with the computed weekday refuses the whole date.
  if (weekday && base::datetime::weekday(days) != *weekday) return std::nullopt;
  // Subtracting the offset gives UTC: 10:00 at +0200 yields 08:00, and second 60 adds one more
  // second, landing on the next minute.
  return days * 86400 + hour->value * 3600 + minute->value * 60 + second - *offset;
}

base::Result<Freshness> judge_freshness(int status, std::optional<std::string_view> last_modified,
                                        std::string_view build_time) {
  Freshness freshness{std::nullopt, std::string(build_time), false};
  // A status outside 200 to 299, or no header, leaves remote unknown and newer false, and still
  // succeeds.
  if (status < 200 || status > 299 || !last_modified) return freshness;
  // Only tab and visible ASCII with space pass, so any other byte keeps the value out of remote
  // and out of what describe prints.
  const bool printable = std::ranges::all_of(
      *last_modified, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!printable) return freshness;
  const auto remote = parse_rfc2822(*last_modified);
  if (!remote) return freshness;
  const auto local = base::datetime::parse_rfc3339(build_time);
  // The build time is parsed only once the header was usable, so a bad build time fails the check
  // only then.
  if (!local) return base::fail("the build time " + std::string(build_time) + " is not RFC 3339");
  freshness.remote = std::string(*last_modified);
  // Strictly later: equal instants count as up to date.
  freshness.newer = *remote > local->unix_seconds;
  return freshness;
}

boost::asio::awaitable<base::Result<Freshness>> fetch_remote_freshness(std::string url) {
  // A request that gets no answer is an error, unlike a bad status, which only leaves the remote
  // date unknown.
  auto answer = co_await send_to_registry("HEAD", url);
  if (!answer) co_return std::unexpected(client_failure(answer.error(), "HEAD " + shown_url(url)));
  co_return judge_freshness(answer->status, answer->header("Last-Modified"), build::BUILD_TIME);
}

}  // namespace ravelin::version
