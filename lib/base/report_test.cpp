/*
 * Checks the exact rendered layout of Report and that the raise position survives wrapping;
 * location_of rebuilds the file:line:column text that render() prints, so the expected strings
 * never hard-code a line number.
 */
#include "base/report.hpp"

#include <gtest/gtest.h>

namespace {

std::string location_of(const base::Report& r) {
  return std::string(r.location().file_name()) + ":" + std::to_string(r.location().line()) + ":" +
         std::to_string(r.location().column());
}

TEST(Report, WithoutCausesPrintsMessageAndLocation) {
  base::Report r("boom");
  EXPECT_EQ(r.render(), "Error: boom\n\nLocation:\n    " + location_of(r) + "\n");
  // The default argument std::source_location::current() is evaluated at the caller, so the
  // position recorded is in this test file, not in report.cpp.
  EXPECT_EQ(std::string(r.location().file_name()), "lib/base/report_test.cpp");
}

TEST(Report, OneCauseIsIndentedByFourSpaces) {
  base::Report r = base::Report("inner\nsecond line").context("outer");
  EXPECT_EQ(r.render(),
            "Error: outer\n\nCaused by:\n    inner\n    second line\n\nLocation:\n    " +
                location_of(r) + "\n");
}

TEST(Report, SeveralCausesAreNumberedOutermostFirst) {
  // After two wraps, "middle" is cause 0 and "root" is cause 1, and root's second line is indented
  // six spaces to sit under its text.
  base::Report r = base::Report("root\ncontinued").context("middle").context("top");
  EXPECT_EQ(r.message(), "top");
  EXPECT_EQ(r.render(),
            "Error: top\n\nCaused by:\n   0: middle\n   1: root\n      continued\n\nLocation:\n    " +
                location_of(r) + "\n");
}

TEST(Report, ContextKeepsTheRaisePosition) {
  auto raise = []() -> base::Result<int> { return base::fail("low"); };
  base::Result<int> r = base::with_context(raise(), "high");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "high");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"low"});
  // __LINE__ - 5 is the line of the lambda that called fail(), so the position comes from the
  // raise, not from with_context.
  EXPECT_EQ(r.error().location().line(), static_cast<unsigned>(__LINE__ - 5));
}

}  // namespace
