/*
 * Table-driven tests for parse_rfc2822 and judge_freshness. The first table fixes which date texts
 * become Unix seconds and which yield nothing. The second table feeds an HTTP status and an
 * optional Last-Modified value against a fixed build time. It checks whether the remote date is
 * kept and whether it counts as newer. Both loops label each failure with its input through
 * SCOPED_TRACE.
 */
#include "version/freshness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ravelin::version {
namespace {

// 2026-06-07T23:32:03Z, a Sunday.
constexpr std::int64_t kInstant = 1780875123;
constexpr std::string_view kBuildTime = "2026-06-07T23:32:03Z";

TEST(FreshnessTest, ParseRfc2822) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> instant;
  };
  // Offsets are undone to reach UTC: +0200 at 01:32:03 the next day, EST at 18:32:03 and -0030 at
  // 23:02:03 all land on kInstant. Missing seconds read as :00, hence kInstant - 3. The two-digit
  // year 26 reads as 2026. Second 60 rolls over to the next midnight, 27 min 57 s later, hence
  // kInstant + 1677. The weekday must match the date and be followed by a comma. The obsolete HTTP
  // forms and ISO 8601 text are refused.
  const std::vector<Case> cases = {
      {"Sun, 07 Jun 2026 23:32:03 GMT", kInstant},
      {"Sun, 7 Jun 2026 23:32:03 +0000", kInstant},
      {"sun, 07 jun 2026 23:32:03 gmt", kInstant},
      {"  Sun ,  07\tJun 2026 23:32:03 UT  ", kInstant},
      {"07 Jun 2026 23:32:03 GMT", kInstant},
      {"Mon, 08 Jun 2026 01:32:03 +0200", kInstant},
      {"Sun, 07 Jun 2026 18:32:03 EST", kInstant},
      {"Sun, 07 Jun 2026 16:32:03 PDT", kInstant},
      {"Sun, 07 Jun 2026 23:02:03 -0030", kInstant},
      {"Sun, 07 Jun 2026 23:32:03 -0000", kInstant},
      {"Sun, 07 Jun 2026 23:32:03 Z", kInstant},
      {"Sun, 07 Jun 2026 23:32 GMT", kInstant - 3},
      {"Sun, 07 Jun 26 23:32:03 GMT", kInstant},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 01 Jan 1980 00:00:00 GMT", 315532800},
      {"Tue, 29 Feb 2028 00:00:00 GMT", 1835395200},
      {"Sun, 07 Jun 2026 23:59:60 GMT", kInstant + 1677},
      // The obsolete HTTP forms.
      {"Sunday, 07-Jun-26 23:32:03 GMT", std::nullopt},
      {"Sun Jun  7 23:32:03 2026", std::nullopt},
      // Malformed or impossible.
      {"Mon, 07 Jun 2026 23:32:03 GMT", std::nullopt},
      {"Sun 07 Jun 2026 23:32:03 GMT", std::nullopt},
      {"Sun, 31 Jun 2026 23:32:03 GMT", std::nullopt},
      {"Sun, 29 Feb 2027 23:32:03 GMT", std::nullopt},
      {"Sun, 00 Jun 2026 23:32:03 GMT", std::nullopt},
      {"Sun, 07 Jun 2026 24:00:00 GMT", std::nullopt},
      {"Sun, 07 Jun 2026 23:60:00 GMT", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:61 GMT", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:03 +0060", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:03 +02", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:03 CEST", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:03", std::nullopt},
      {"Sun, 07 Jun 2026 23:32:03 GMT x", std::nullopt},
      {"Sun, 07 June 2026 23:32:03 GMT", std::nullopt},
      {"Sun, 07 Jun 20260 23:32:03 GMT", std::nullopt},
      {"Sun, 007 Jun 2026 23:32:03 GMT", std::nullopt},
      {"Sun, 07 Jun 2026 3:32:03 GMT", std::nullopt},
      {"2026-06-07T23:32:03Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc2822(c.text), c.instant);
  }
}

TEST(FreshnessTest, JudgeAnswer) {
  struct Case {
    int status;
    std::optional<std::string> last_modified;
    bool usable;
    bool newer;
  };
  // Only statuses 200 to 299 make the Last-Modified text usable, and text that does not parse
  // counts as absent, including a trailing DEL or no-break space. newer holds only when the remote
  // instant is strictly after the build time, as in the second row, one second later.
  const std::vector<Case> cases = {
      {200, "Sun, 07 Jun 2026 23:32:03 GMT", true, false},  // equal is not newer
      {200, "Sun, 07 Jun 2026 23:32:04 GMT", true, true},
      {200, "Sun, 07 Jun 2026 23:32:02 GMT", true, false},
      {200, "Mon, 08 Jun 2026 01:32:04 +0200", true, true},
      {204, "Sun,\t07 Jun 2026 23:32:04 GMT", true, true},
      {299, "Sun, 07 Jun 2026 23:32:04 GMT", true, true},
      {404, "Sun, 07 Jun 2026 23:32:04 GMT", false, false},
      {199, "Sun, 07 Jun 2026 23:32:04 GMT", false, false},
      {300, "Sun, 07 Jun 2026 23:32:04 GMT", false, false},
      {500, std::nullopt, false, false},
      {200, std::nullopt, false, false},
      {200, "", false, false},
      {200, "Sunday, 07-Jun-26 23:32:04 GMT", false, false},
      {200, "Sun Jun  7 23:32:04 2026", false, false},
      {200, "Sun, 07 Jun 2026 23:32:04 GMT\x7f", false, false},
      {200, "Sun, 07 Jun 2026 23:32:04 GMT\u00a0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.last_modified.value_or("(none)"));
    auto judged = judge_freshness(
        c.status,
        c.last_modified ? std::optional<std::string_view>(*c.last_modified) : std::nullopt,
        kBuildTime);
    // judge_freshness succeeds for every row here: an unusable answer shows up as an empty remote,
    // not as an error.
    ASSERT_TRUE(judged) << judged.error().render();
    EXPECT_EQ(judged->local, kBuildTime);
    EXPECT_EQ(judged->newer, c.newer);
    // Kept exactly as received, never reformatted.
    EXPECT_EQ(judged->remote, c.usable ? c.last_modified : std::nullopt);
  }
}

}  // namespace
}  // namespace ravelin::version
