/*
 * Tests the filter's directive rules and fallbacks, the exact layout of formatted lines with and
 * without colour, and that a WriteQueue on a pipe nobody reads drops and counts text instead of
 * blocking. The queue test fills the pipe and the queue before a reader starts. It then checks,
 * from the output alone, that kept lines are in order and that kept lines plus reported drops add
 * up to every pushed line.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>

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
  // The first covering directive decides ("ravelin=off,info" silences ravelin but not mcp), a
  // target covers its "::" children but not "ravelinx", and an unknown level, an empty target or
  // an empty spec each give info for everything.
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
  // The timestamp is passed in so the line can be compared exactly; spans are written outermost
  // first, each with its fields in braces.
  std::string line = base::log::format_line(
      Level::kInfo, "ravelin::http", spans, "starting ravelin on http",
      {base::log::display("addr", "127.0.0.1:8080"), base::log::text("endpoint", "/mcp")}, false,
      "2026-01-02T03:04:05.000006Z");
  EXPECT_EQ(line,
            "2026-01-02T03:04:05.000006Z  INFO serve_inner:request{id=7}: ravelin::http: starting "
            "ravelin on http addr=127.0.0.1:8080 endpoint=\"/mcp\"\n");
}

TEST(LogLine, WithoutSpansAndLevelsRightAligned) {
  // ERROR, DEBUG and TRACE fill the five-character level column; WARN and INFO get a leading
  // space, which puts two spaces after the timestamp.
  EXPECT_EQ(base::log::format_line(Level::kError, "ravelin", {}, "m", {}, false, "T"),
            "T ERROR ravelin: m\n");
  EXPECT_EQ(base::log::format_line(Level::kWarn, "ravelin", {}, "m", {}, false, "T"),
            "T  WARN ravelin: m\n");
  EXPECT_EQ(base::log::format_line(Level::kInfo, "ravelin", {},
                                   "starting ravelin on stdio",
                                   {base::log::display("host", "https://x.example/")}, false, "T"),
            "T  INFO ravelin: starting ravelin on stdio host=https://x.example/\n");
}

// Text fields are quoted as error texts quote strings, controls included.
TEST(LogLine, TextFieldsQuotedLikeErrorTexts) {
  EXPECT_EQ(base::log::format_line(Level::kInfo, "t", {}, "m",
                                   {base::log::text("v", std::string_view("a\"b\n\0\x7f", 6))},
                                   false, "T"),
            "T  INFO t: m v=\"a\\\"b\\n\\0\\u{7f}\"\n");
}

TEST(LogLine, ColourOnlyWhenAsked) {
  std::string coloured = base::log::format_line(Level::kInfo, "t", {}, "m", {}, true, "T");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(base::log::format_line(Level::kInfo, "t", {}, "m", {}, false, "T").find('\x1b'),
            std::string::npos);
}

// Nobody reads the pipe while a flood of lines is pushed: every push returns at once (with a
// blocking writer this test never ends), lines beyond the pipe and the queue are dropped, and
// once a reader comes every line is accounted for, written in order or counted in a report
// line, and the queue works on.
TEST(WriteQueue, FullPipeDropsAndCountsInsteadOfBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr long kLines = 100'000;
  // A 4096-byte queue holds only a few hundred of these lines, so once the pipe is full most of
  // the 100,000 pushes overflow.
  auto queue = std::make_unique<base::log::WriteQueue>(
      fds[1], 4096, [](std::size_t n) { return "dropped " + std::to_string(n) + "\n"; });
  // No reader exists yet, so these pushes must return without waiting on the pipe.
  for (long i = 0; i < kLines; ++i) queue->push("line " + std::to_string(i) + "\n");

  std::string out;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
  });
  // The reader is now draining the pipe, so everything accepted so far can be written.
  EXPECT_TRUE(queue->flush(std::chrono::seconds(10)));
  queue->push("again\n");
  EXPECT_TRUE(queue->flush(std::chrono::seconds(10)));
  // Destroying the queue stops its writer; closing the only write end then makes the reader's read
  // return 0 and ends its loop.
  queue.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  long kept = 0, dropped = 0, last = -1;
  std::size_t reports = 0;
  std::string_view rest = out;
  std::string_view final_line;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    final_line = line;
    long value = -1;
    if (line.starts_with("line ")) {
      std::from_chars(line.data() + 5, line.data() + line.size(), value);
      // Kept lines must stay in push order, though gaps are allowed where lines were dropped.
      EXPECT_GT(value, last) << "out of order";
      last = value;
      ++kept;
    } else if (line.starts_with("dropped ")) {
      std::from_chars(line.data() + 8, line.data() + line.size(), value);
      EXPECT_GT(value, 0);
      dropped += value;
      ++reports;
    } else {
      EXPECT_EQ(line, "again");
    }
  }
  EXPECT_GT(reports, 0u);
  // Every pushed line either appears in the output or is counted in a report line.
  EXPECT_EQ(kept + dropped, kLines);
  // The line pushed after the flood must be the last line to reach the reader.
  EXPECT_EQ(final_line, "again");
}

}  // namespace
