/*
 * Tests run and spawn against real programs under /bin and /usr/bin. They cover passing of
 * arguments and environment, exit statuses and signals, input fed while output is read, the output
 * limit, the time-out, and a child that starts with only its standard streams and default signals.
 * Most go through run_here, which drives one run to its end on a fresh single-threaded io_context.
 * The pipe and environment tests call spawn or isolated_environment directly.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace process = base::process;
using namespace std::chrono_literals;

// Runs the script with sh -c in exactly the given environment, which is empty by default, so there
// is no PATH unless one is passed.
process::Command shell(std::string script, std::vector<std::string> environment = {}) {
  return {.executable = "/bin/sh",
          .arguments = {"-c", std::move(script)},
          .environment = std::move(environment)};
}

// io.run returns once the coroutine finishes, so get never waits on an unfinished future.
base::Result<process::Output> run_here(process::Command command, process::RunOptions options = {}) {
  asio::io_context io;
  auto result =
      asio::co_spawn(io, process::run(std::move(command), std::move(options)), asio::use_future);
  io.run();
  return result.get();
}

TEST(Process, PassesArgumentsAndExactlyTheGivenEnvironment) {
  auto output = run_here({.executable = "/usr/bin/env",
                          .arguments = {"-0"},
                          .environment = {"ONE=1", "TWO=two words"}});
  ASSERT_TRUE(output) << output.error().render();
  // env -0 ends each entry with a NUL: 6 bytes for "ONE=1" and 14 for "TWO=two words", so the
  // 20-byte string holds both entries and nothing from our own environment.
  EXPECT_EQ(output->out, std::string("ONE=1\0TWO=two words\0", 20));
  EXPECT_EQ(output->status, (process::ExitStatus{.code = 0, .signal = 0}));

  // With sh -c, the first argument after the script becomes $0, so "a b" prints as $0 and $1 is
  // empty, giving "a b|"; program_name sets only sh's own argv[0].
  auto named = run_here({.executable = "/bin/sh",
                         .arguments = {"-c", R"(printf '%s|%s' "$0" "$1"; printf 'e' >&2)", "a b"},
                         .program_name = "custom-name"});
  ASSERT_TRUE(named) << named.error().render();
  EXPECT_EQ(named->out, "a b|");
  EXPECT_EQ(named->err, "e");
}

TEST(Process, ReportsTheExitStatusOrTheSignal) {
  struct Case {
    const char* script;
    process::ExitStatus status;
    const char* description;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"kill -TERM $$", {-1, 15}, "signal 15 (Terminated)"},
      {"kill -KILL $$", {-1, 9}, "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    auto output = run_here(shell(c.script));
    ASSERT_TRUE(output) << c.script << ": " << output.error().render();
    EXPECT_EQ(output->status, c.status) << c.script;
    EXPECT_EQ(output->status.describe(), c.description);
    EXPECT_EQ(output->status.success(), c.status.code == 0 && c.status.signal == 0);
  }
}

TEST(Process, FeedsInputWhileReadingOutput) {
  // Larger than a pipe's buffer both ways: writing all before reading would deadlock.
  const std::string input(1 << 20, 'x');
  auto echoed = run_here({.executable = "/bin/cat"}, {.input = input});
  ASSERT_TRUE(echoed) << echoed.error().render();
  EXPECT_EQ(echoed->out.size(), input.size());
  EXPECT_EQ(echoed->out, input);

  // A child that never reads its input: no SIGPIPE takes us down, and its status stands.
  auto ignored = run_here(shell("exit 4"), {.input = input});
  ASSERT_TRUE(ignored) << ignored.error().render();
  // The write fails once sh has exited, yet the run still succeeds and carries its status 4.
  EXPECT_EQ(ignored->status.code, 4);

  // Without input, standard input is at its end at once.
  auto empty = run_here({.executable = "/bin/cat"});
  ASSERT_TRUE(empty) << empty.error().render();
  EXPECT_EQ(empty->out, "");
}

TEST(Process, OutputPastTheLimitStopsTheChild) {
  constexpr std::size_t kLimit = 100000;
  struct Case {
    const char* script;
    bool fits;
    const char* stream;
  };
  // 100000 bytes is exactly the limit and fits; 100001 is one byte over and fails, naming the
  // stream that crossed the limit.
  const Case cases[] = {
      {"head -c 100000 /dev/zero", true, ""},
      {"head -c 100000 /dev/zero >&2", true, ""},
      {"head -c 100001 /dev/zero", false, "standard output"},
      {"head -c 100001 /dev/zero >&2", false, "standard error"},
      // Endless output ends at the limit, not at the time-out.
      {"yes", false, "standard output"},
  };
  // Without a time-out the limit is the one bound left.
  for (const auto& c : cases) {
    for (const auto timeout : {std::optional(20s), std::optional<std::chrono::seconds>()}) {
      SCOPED_TRACE(timeout ? "with a time-out" : "without a time-out");
      // The PATH lets sh find head and yes, since the child gets no environment but this one.
      auto output = run_here(shell(c.script, {"PATH=/usr/bin:/bin"}),
                             {.output_limit = kLimit, .timeout = timeout});
      if (c.fits) {
        ASSERT_TRUE(output) << c.script << ": " << output.error().render();
        // Only one stream writes in each case, so the two sizes add up to the limit.
        EXPECT_EQ(output->out.size() + output->err.size(), kLimit);
      } else {
        ASSERT_FALSE(output) << c.script;
        // The run's context is the message, and the limit report is its single cause.
        EXPECT_EQ(output.error().message(), "run /bin/sh") << c.script;
        ASSERT_EQ(output.error().causes().size(), 1u);
        EXPECT_EQ(output.error().causes()[0],
                  std::string("its ") + c.stream + " exceeds 100000 bytes");
      }
    }
  }
}

TEST(Process, AChildPastItsTimeOutIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  auto output = run_here(shell("sleep 30"), {.timeout = 200ms});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().causes().at(0), "it did not finish within 200 ms");
  // Far under the 30 s sleep, so the kill ended the child, not the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Without one, it is waited for to its end.
  auto waited = run_here(shell("sleep 0.3; echo done"), {.timeout = std::nullopt});
  ASSERT_TRUE(waited) << waited.error().render();
  EXPECT_EQ(waited->out, "done\n");
  EXPECT_TRUE(waited->status.success());
}

TEST(Process, RunningAStartedChildReadsOnlyItsPipes) {
  // Standard output goes to /dev/null, so run has no pipe for it and out stays empty even though
  // the script echoes.
  auto child = process::spawn(shell("echo out; echo err >&2; exit 2"),
                              {.out = process::Stream::kNull, .err = process::Stream::kPipe});
  ASSERT_TRUE(child) << child.error().render();
  asio::io_context io;
  auto result = asio::co_spawn(io, process::run(std::move(*child)), asio::use_future);
  io.run();
  auto output = result.get();
  ASSERT_TRUE(output) << output.error().render();
  EXPECT_EQ(output->out, "");
  EXPECT_EQ(output->err, "err\n");
  EXPECT_EQ(output->status.code, 2);
}

TEST(Process, AFailedStartIsAnError) {
  auto output = run_here({.executable = "/nonexistent/program"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "start /nonexistent/program");
  EXPECT_EQ(output.error().causes().at(0), "spawn: No such file or directory (os error 2)");
}

TEST(Process, RunningDoesNotHoldTheThread) {
  // One thread runs both: the second coroutine gets its turn while the child still sleeps.
  asio::io_context io;
  bool other_ran = false;
  bool other_ran_first = false;
  auto child = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto output = co_await process::run(shell("sleep 0.3"));
        EXPECT_TRUE(output);
        // Records whether the other coroutine ran while this one awaited the child; on one thread
        // that happens only if run yields.
        other_ran_first = other_ran;
      },
      asio::use_future);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        other_ran = true;
        co_return;
      },
      asio::detached);
  io.run();
  child.get();
  EXPECT_TRUE(other_ran_first);
}

TEST(Process, TheChildStartsClean) {
  // A descriptor of ours without O_CLOEXEC, and a signal we ignore, stay ours.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ::sigaction(SIGUSR1, &ignore, &saved);
  // ls lists the shell's descriptors; sed prints the hex SigIgn mask from /proc, in which bit n-1
  // is set when signal n is ignored.
  auto output = run_here(
      shell("ls /proc/$$/fd; sed -n 's/^SigIgn:\t//p' /proc/$$/status", {"PATH=/usr/bin:/bin"}));
  ::sigaction(SIGUSR1, &saved, nullptr);
  ::close(leaked);
  ASSERT_TRUE(output) << output.error().render();
  ASSERT_TRUE(output->out.starts_with("0\n1\n2\n")) << output->out;
  // substr(6) skips the six characters of "0\n1\n2\n" to reach the mask.
  const auto ignored = std::stoull(output->out.substr(6), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u);
  // Earlier runs with input may have ignored SIGPIPE in this process; the child must still have it
  // at its default.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, SpawnedChildTalksOverItsPipes) {
  auto child = process::spawn({.executable = "/bin/cat"}, {.in = process::Stream::kPipe});
  ASSERT_TRUE(child) << child.error().render();
  ASSERT_EQ(::write(child->in().get(), "line\n", 5), 5);
  char buffer[16];
  // cat echoes the line back on its output pipe.
  ASSERT_EQ(::read(child->out().get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "line\n");
  // cat is still waiting for more input.
  EXPECT_FALSE(child->poll());
  // Resetting our end of its input gives cat end of file, so it exits with status 0.
  child->in().reset();
  EXPECT_EQ(child->wait_for(10s), (process::ExitStatus{0, 0}));

  auto sleeper = process::spawn(shell("sleep 30"));
  ASSERT_TRUE(sleeper);
  // The sleep has not ended within 50 ms, so wait_for returns nullopt.
  EXPECT_EQ(sleeper->wait_for(50ms), std::nullopt);
  sleeper->kill();
  EXPECT_EQ(sleeper->wait_for(10s), (process::ExitStatus{-1, 9}));
}

TEST(Process, IsolatedEnvironmentKeepsOnlyWhatATestChildNeeds) {
  // Saved so that PATH can be put back once the environment is built.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/test/path", 1);
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("FORGEJO_HOST", "https://leaked.example", 1);
  // HOME is not kept from ours, so only the set value appears; A is set twice and the later value
  // wins.
  const auto environment =
      process::isolated_environment({{"HOME", "/tmp/h"}, {"A", "1"}, {"A", "2"}});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "PATH=/test/path"), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "HOME=/tmp/h"), 1);
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "A=2"), 1);
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.starts_with("FORGEJO_HOST=")) << entry;
    EXPECT_FALSE(entry.starts_with("HOME=/home/someone")) << entry;
    EXPECT_FALSE(entry == "A=1") << entry;
  }
}

}  // namespace
