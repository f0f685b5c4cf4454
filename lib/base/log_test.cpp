#include "base/log.hpp"

#include <gtest/gtest.h>

namespace {

using base::log::Filter;
using base::log::Level;

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    std::optional<std::string_view> spec;
    Level level;
    std::string_view target;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, Level::kInfo, "ravelin", true},
      {std::nullopt, Level::kDebug, "ravelin", false},
      {"debug", Level::kDebug, "mcp::service", true},
      {"warn", Level::kInfo, "ravelin", false},
      {"info,ravelin::http=trace", Level::kTrace, "ravelin::http", true},
      {"info,ravelin::http=trace", Level::kTrace, "ravelin::http::inner", true},
      {"info,ravelin::http=trace", Level::kDebug, "ravelin", false},
      {"ravelin=debug", Level::kDebug, "ravelin::version", true},
      {"ravelin=debug", Level::kInfo, "ravelinx", false},
      {"ravelin=off,info", Level::kError, "ravelin", false},
      {"ravelin=off,info", Level::kInfo, "mcp", true},
      // Any bad directive drops the whole filter back to info.
      {"debug,bogus", Level::kDebug, "ravelin", false},
      {"debug,bogus", Level::kInfo, "ravelin", true},
      {"ravelin=loud", Level::kInfo, "ravelin", true},
      {"=debug", Level::kDebug, "ravelin", false},
      {"\xff", Level::kInfo, "ravelin", true},
      {"", Level::kInfo, "ravelin", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
        << (c.spec ? *c.spec : "<unset>") << " " << c.target;
  }
}

TEST(LogLine, LayoutWithSpansAndFields) {
  base::log::Spans spans = base::log::Spans{}
                               .enter({"serve_inner", {}})
                               .enter({"request", {base::log::display("id", "7")}});
  std::string line = base::log::format_line(
      Level::kInfo, "ravelin::http", spans, "starting ravelin on http",
      {base::log::display("addr", "127.0.0.1:8080"), base::log::text("endpoint", "/mcp")}, false,
      "2026-01-02T03:04:05.000006Z");
  EXPECT_EQ(line,
            "2026-01-02T03:04:05.000006Z  INFO serve_inner:request{id=7}: ravelin::http: starting "
            "ravelin on http addr=127.0.0.1:8080 endpoint=\"/mcp\"\n");
}

TEST(LogLine, WithoutSpansAndLevelsRightAligned) {
  EXPECT_EQ(base::log::format_line(Level::kError, "ravelin", {}, "m", {}, false, "T"),
            "T ERROR ravelin: m\n");
  EXPECT_EQ(base::log::format_line(Level::kWarn, "ravelin", {}, "m", {}, false, "T"),
            "T  WARN ravelin: m\n");
  EXPECT_EQ(base::log::format_line(Level::kInfo, "ravelin", {},
                                   "starting ravelin on stdio",
                                   {base::log::display("host", "https://x.example/")}, false, "T"),
            "T  INFO ravelin: starting ravelin on stdio host=https://x.example/\n");
}

TEST(LogLine, ColourOnlyWhenAsked) {
  std::string coloured = base::log::format_line(Level::kInfo, "t", {}, "m", {}, true, "T");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(base::log::format_line(Level::kInfo, "t", {}, "m", {}, false, "T").find('\x1b'),
            std::string::npos);
}

}  // namespace
