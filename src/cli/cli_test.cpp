/*
 * Checks parse against whole argument vectors using two tables: inputs that must end the process
 * with an exact status, standard output and standard error, and inputs that must yield a given
 * Cli. Help screens are spelled out byte for byte, so any change to the command tables, column
 * widths or messages in cli.cpp has to be mirrored here. Each case runs through the run helper
 * with a fixed banner and is traced by its joined arguments when it fails.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravelin::cli {
namespace {

// Passed as the version banner in every case; the expected --version output is "ravelin " followed
// by it.
constexpr std::string_view kBanner = "0.1.0 (0123456789ab, built 2026-06-07T23:32:03Z)";

// "<COMMAND>" appears because the root requires a subcommand, and the -V row because only the root
// accepts the version flag.
constexpr std::string_view kTopHelp =
    "Model Context Protocol server exposing Forgejo operations\n"
    "\n"
    "Usage: ravelin <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  serve    Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)\n"
    "  version  Show version, check for updates, or replace the running binary\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// serve has no options or subcommands, so its screen has only the help row, padded to its own
// width of 10.
constexpr std::string_view kServeHelp =
    "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)\n"
    "\n"
    "Usage: ravelin serve\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// "[COMMAND]" appears because version does not require a subcommand, and there is no -V row.
constexpr std::string_view kVersionHelp =
    "Show version, check for updates, or replace the running binary\n"
    "\n"
    "Usage: ravelin version [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  show    Print the version banner (default when no subcommand is given)\n"
    "  check   Query the Generic Package registry for whether a newer build is available\n"
    "  update  Replace the running binary with the latest from the Generic Package registry\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

constexpr std::string_view kCheckHelp =
    "Query the Generic Package registry for whether a newer build is available\n"
    "\n"
    "Usage: ravelin version check\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// The widest form, "    --url <URL>", sets the help column, so "-h, --help" gets seven spaces.
// Split literals join into single lines.
constexpr std::string_view kUpdateHelp =
    "Replace the running binary with the latest from the Generic Package registry\n"
    "\n"
    "Usage: ravelin version update [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --url <URL>  Override the package base URL baked at build time via "
    "`RAVELIN_UPDATE_URL`\n"
    "      --dry-run    Print what would happen without downloading or replacing\n"
    "      --force      Download and replace even when the remote build is not newer than the "
    "running binary\n"
    "  -h, --help       Print help\n";

// Builds the same text as Parser::error: the message, the usage line of the command reached, and
// the --help pointer.
std::string error(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}

// The vector outlives the call, as parse's span of views requires.
std::variant<Cli, Exit> run(std::vector<std::string_view> args) { return parse(args, kBanner); }

// args includes the program name, since parse takes the usage name from it.
struct ExitCase {
  std::vector<std::string_view> args;
  int status;
  std::string out;
  std::string err;
};

TEST(CliTest, HelpVersionAndErrorsEndTheProcess) {
  // The version line ignores the program path, unlike usage lines.
  const std::string version_line = "ravelin " + std::string(kBanner) + "\n";
  // Notable cases: "-V serve" exits at -V because flags act before later words are read. "version
  // -V" fails because only the root takes -V. "--" alone reaches the required-subcommand check,
  // while "-- serve" reports the word after it. The two non-UTF-8 inputs exercise the check in run
  // and the check on a separate option value.
  const std::vector<ExitCase> cases = {
      // No arguments: help on standard error, usage status.
      {{"ravelin"}, 2, "", std::string(kTopHelp)},
      {{"ravelin", "--help"}, 0, std::string(kTopHelp), ""},
      {{"ravelin", "-h"}, 0, std::string(kTopHelp), ""},
      {{"ravelin", "help"}, 0, std::string(kTopHelp), ""},
      {{"ravelin", "help", "serve"}, 0, std::string(kServeHelp), ""},
      {{"ravelin", "help", "version", "update"}, 0, std::string(kUpdateHelp), ""},
      {{"ravelin", "serve", "--help"}, 0, std::string(kServeHelp), ""},
      {{"ravelin", "version", "-h"}, 0, std::string(kVersionHelp), ""},
      {{"ravelin", "version", "help"}, 0, std::string(kVersionHelp), ""},
      {{"ravelin", "version", "help", "check"}, 0, std::string(kCheckHelp), ""},
      {{"ravelin", "version", "update", "--help"}, 0, std::string(kUpdateHelp), ""},
      // Help is acted on where it is met: after a valid flag, before a bad one.
      {{"ravelin", "version", "update", "--force", "--help", "--bogus"},
       0,
       std::string(kUpdateHelp),
       ""},
      {{"ravelin", "--version"}, 0, version_line, ""},
      {{"ravelin", "-V"}, 0, version_line, ""},
      {{"ravelin", "-V", "serve"}, 0, version_line, ""},
      // The usage name follows the program path; the version line does not.
      {{"/opt/bin/rv", "serve", "-x"}, 2, "", error("unexpected argument '-x' found", "rv serve")},
      {{"/opt/bin/rv", "--version"}, 0, version_line, ""},
      // Parse errors.
      {{"ravelin", "serve", "--version"},
       2,
       "",
       error("unexpected argument '--version' found", "ravelin serve")},
      {{"ravelin", "serve", "-V"}, 2, "", error("unexpected argument '-V' found", "ravelin serve")},
      {{"ravelin", "version", "-V"},
       2,
       "",
       error("unexpected argument '-V' found", "ravelin version [COMMAND]")},
      {{"ravelin", "serv"}, 2, "", error("unrecognized subcommand 'serv'", "ravelin <COMMAND>")},
      {{"ravelin", "help", "nope"},
       2,
       "",
       error("unrecognized subcommand 'nope'", "ravelin <COMMAND>")},
      {{"ravelin", "version", "latest"},
       2,
       "",
       error("unrecognized subcommand 'latest'", "ravelin version [COMMAND]")},
      {{"ravelin", "--bogus"},
       2,
       "",
       error("unexpected argument '--bogus' found", "ravelin <COMMAND>")},
      {{"ravelin", "serve", "extra"},
       2,
       "",
       error("unexpected argument 'extra' found", "ravelin serve")},
      {{"ravelin", "version", "update", "--url"},
       2,
       "",
       error("a value is required for '--url <URL>' but none was supplied",
             "ravelin version update [OPTIONS]")},
      // A following option is not swallowed as the value.
      {{"ravelin", "version", "update", "--url", "--force"},
       2,
       "",
       error("a value is required for '--url <URL>' but none was supplied",
             "ravelin version update [OPTIONS]")},
      {{"ravelin", "version", "update", "--force", "--force"},
       2,
       "",
       error("the argument '--force' cannot be used multiple times",
             "ravelin version update [OPTIONS]")},
      {{"ravelin", "version", "update", "--url", "a", "--url=b"},
       2,
       "",
       error("the argument '--url <URL>' cannot be used multiple times",
             "ravelin version update [OPTIONS]")},
      {{"ravelin", "version", "update", "--dry-run=yes"},
       2,
       "",
       error("unexpected value 'yes' for '--dry-run' found; no more were expected",
             "ravelin version update [OPTIONS]")},
      {{"ravelin", "version", "check", "--force"},
       2,
       "",
       error("unexpected argument '--force' found", "ravelin version check")},
      {{"ravelin", "serve", "\xff"},
       2,
       "",
       error("invalid UTF-8 was detected in one or more arguments", "ravelin serve")},
      {{"ravelin", "version", "update", "--url", "\xc3("},
       2,
       "",
       error("invalid UTF-8 was detected in one or more arguments",
             "ravelin version update [OPTIONS]")},
      {{"ravelin", "--"},
       2,
       "",
       error("'ravelin' requires a subcommand but one was not provided\n"
             "  [subcommands: serve, version, help]",
             "ravelin <COMMAND>")},
      {{"ravelin", "--", "serve"},
       2,
       "",
       error("unexpected argument 'serve' found", "ravelin <COMMAND>")},
  };
  // A Cli result fails ASSERT_TRUE, which returns from the test body and skips the remaining
  // cases.
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    // Names the failing case by its arguments joined with spaces.
    SCOPED_TRACE(joined);
    auto result = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    // Compares status and both streams at once through the defaulted operator==.
    EXPECT_EQ(std::get<Exit>(result), (Exit{c.status, c.out, c.err}));
  }
}

// Equality follows the nested variants, so Version{} (no command) and Version{Show{}} are distinct
// expectations.
TEST(CliTest, CommandsParseIntoTheirRecords) {
  struct Case {
    std::vector<std::string_view> args;
    Cli expected;
  };
  // Notable cases: "--url=" yields an empty string rather than no url. "--url -" keeps "-" as the
  // value. "serve --" parses because a trailing "--" only ends the loop. Option order does not
  // matter, since build reads options_ by name.
  const std::vector<Case> cases = {
      {{"ravelin", "serve"}, Cli{Serve{}}},
      {{"ravelin", "version"}, Cli{Version{}}},
      {{"ravelin", "version", "show"}, Cli{Version{Show{}}}},
      {{"ravelin", "version", "check"}, Cli{Version{Check{}}}},
      {{"ravelin", "version", "update"}, Cli{Version{Update{}}}},
      {{"ravelin", "version", "update", "--dry-run", "--url", "https://x/y/", "--force"},
       Cli{Version{Update{UpdateArgs{"https://x/y/", true, true}}}}},
      // Values are kept exactly as typed, blanks and "-" included.
      {{"ravelin", "version", "update", "--url="},
       Cli{Version{Update{UpdateArgs{"", false, false}}}}},
      {{"ravelin", "version", "update", "--url", " a "},
       Cli{Version{Update{UpdateArgs{" a ", false, false}}}}},
      {{"ravelin", "version", "update", "--url", "-"},
       Cli{Version{Update{UpdateArgs{"-", false, false}}}}},
      {{"ravelin", "version", "update", "--url=x=y"},
       Cli{Version{Update{UpdateArgs{"x=y", false, false}}}}},
      {{"ravelin", "serve", "--"}, Cli{Serve{}}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    auto result = run(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(result));
    EXPECT_EQ(std::get<Cli>(result), c.expected);
  }
}

}  // namespace
}  // namespace ravelin::cli
