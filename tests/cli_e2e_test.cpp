// The executable's command line, start-up and stdio basics, driven over its real standard
// streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "cli_process.hpp"
#include "mcp/service.hpp"
#include "mcp/stdio.hpp"

namespace ravelin::testing {
namespace {

namespace json = boost::json;

// Path of the built binary, given by the build as a macro; every test spawns it as a separate
// process.
const std::string kExecutable = RAVELIN_EXECUTABLE;

// The handshake request the server must answer first; InitializeThenToolsListThenEndOfInput checks
// that the protocol version here is echoed back.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
// A notification carries no id, so the server sends no response to it; this is why three input
// lines yield two answers.
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// A base URL nothing listens on: these tests never reach a forge.
const std::pair<std::string, std::string> kHost{"FORGEJO_HOST", "http://127.0.0.1:9/"};
// Turns off escape sequences so standard error can be matched literally;
// StartupLogLineNamesTheHost shows colour is on otherwise.
const std::pair<std::string, std::string> kNoColour{"NO_COLOR", "1"};

// Joins messages into newline-terminated lines, the framing the stdio transport reads; e.g. {a, b}
// gives "a\nb\n".
std::string lines(std::initializer_list<std::string_view> messages) {
  std::string text;
  for (auto m : messages) text += std::string(m) + "\n";
  return text;
}

// Splits standard output into lines and parses each one as JSON-RPC 2.0; a line that is not JSON,
// or output without a final newline, fails the test instead of being skipped quietly.
std::vector<json::value> responses(const std::string& out) {
  std::vector<json::value> messages;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    EXPECT_FALSE(ec) << "standard output line is not JSON: " << line;
    if (!ec) {
      EXPECT_EQ(v.as_object().at("jsonrpc"), "2.0") << line;
      messages.push_back(std::move(v));
    }
  }
  // The last message must be newline-terminated too; an empty stream passes.
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return messages;
}

ProcessOptions options(std::vector<std::pair<std::string, std::string>> env, std::string input = "",
                       std::string program_name = "") {
  ProcessOptions o;
  o.env = std::move(env);
  o.input = std::move(input);
  o.program_name = std::move(program_name);
  return o;
}

// Runs `ravelin serve` with this environment and standard input, and waits for it to exit after
// the end of input.
ProcessResult serve(std::vector<std::pair<std::string, std::string>> env, std::string input) {
  return run_process(kExecutable, {"serve"}, options(std::move(env), std::move(input)));
}

// Each case checks the exit status and matches both streams as a whole against its regexes; 2
// marks a usage error and 0 a success.
TEST(CliE2eTest, CommandLineTable) {
  // Banner shape: version 0.1.0, a 12-digit hex id, then a UTC timestamp to the second.
  const std::regex version_line(
      R"(ravelin 0\.1\.0 \([0-9a-f]{12}, built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_pattern;  // regex over the whole stream
    std::string err_pattern;
  };
  // The fixed ending of every usage error, after its Usage line.
  const std::string usage_tail = "\n\nFor more information, try '--help'.\n";
  // In ECMAScript regex [^] matches any character, newline included, so [^]* skips the rest of a
  // help text.
  const std::vector<Case> cases = {
      {{},
       2,
       "",
       "Model Context Protocol server exposing Forgejo operations\n\nUsage: ravelin "
       "<COMMAND>\n[^]*"},
      {{"--help"},
       0,
       "Model Context Protocol server exposing Forgejo operations\n[^]*-V, --version  Print "
       "version\n",
       ""},
      {{"help", "version", "update"}, 0, "Replace the running binary [^]*--dry-run[^]*", ""},
      {{"serve", "--version"},
       2,
       "",
       "error: unexpected argument '--version' found\n\nUsage: ravelin serve\n\nFor more "
       "information, try '--help'.\n"},
      {{"version", "update", "--force", "--force"},
       2,
       "",
       "error: the argument '--force' cannot be used multiple times\n\nUsage: ravelin version "
       "update \\[OPTIONS\\]\n\nFor more information, try '--help'.\n"},
      {{"frobnicate"}, 2, "", "error: unrecognized subcommand 'frobnicate'\n[^]*"},
      {{"version", "update", "--url", "http://127.0.0.1:9/p/", "--dry-run"},
       0,
       "Updating from http://127.0.0.1:9/p/latest/ravelin-linux-x86_64\n\\(dry-run\\) would "
       "download and replace the running binary\n",
       ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // A fixed program name keeps the usage lines saying ravelin, wherever the binary sits.
    auto r = run_process(kExecutable, c.args, options({}, "", "/usr/local/bin/ravelin"));
    EXPECT_EQ(r.status, c.status);
    // regex_match anchors both ends, so an empty pattern demands an empty stream.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out_pattern))) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err_pattern))) << r.err;
  }

  // The banner: --version, -V, version and version show print the same single line.
  const auto banner = run_process(kExecutable, {"--version"});
  EXPECT_EQ(banner.status, 0);
  EXPECT_TRUE(std::regex_match(banner.out, version_line)) << banner.out;
  // Each alias must reproduce the --version output byte for byte and leave standard error empty.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-V"}, {"version"}, {"version", "show"}}) {
    auto r = run_process(kExecutable, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner.out);
    EXPECT_EQ(r.err, "");
  }

  // Usage lines name the program as it was started; the version line always says ravelin.
  auto renamed = run_process(kExecutable, {"serve", "-x"}, options({}, "", "/opt/x/rv"));
  // The argv[0] "/opt/x/rv" is cut to its last component, rv, in the usage line.
  EXPECT_EQ(renamed.err, "error: unexpected argument '-x' found\n\nUsage: rv serve" + usage_tail);
  auto renamed_version = run_process(kExecutable, {"-V"}, options({}, "", "/opt/x/rv"));
  EXPECT_EQ(renamed_version.out, banner.out);

  // Version commands set up no logging, whatever the filter says: the failed update check
  // below is a debug event, and only the error report of the failed download reaches the user.
  auto quiet = run_process(kExecutable, {"version", "update", "--url", "http://127.0.0.1:9"},
                           options({{"RAVELIN_LOG", "trace"}}));
  // Status 1 is a runtime failure, apart from the usage status 2.
  EXPECT_EQ(quiet.status, 1);
  EXPECT_TRUE(quiet.err.starts_with(
      "Error: GET http://127.0.0.1:9/latest/ravelin-linux-x86_64\n\nCaused by:\n"))
      << quiet.err;
  // Had logging been set up under RAVELIN_LOG=trace, the failed check would have shown up here as
  // DEBUG text.
  EXPECT_EQ(quiet.err.find("DEBUG"), std::string::npos);
  EXPECT_EQ(quiet.err.find("freshness"), std::string::npos);
}

TEST(CliE2eTest, OutputThatCannotBeWrittenIsAFailure) {
  // Standard output on a full device: every text the command line prints must fail the run.
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"-h"}, {"help"}, {"help", "serve"}, {"--version"}, {"-V"}, {"version"}};
  for (const auto& command : commands) {
    // The shell points its standard output at /dev/full, where every write fails, then execs the
    // binary in its place; $0 is the executable path, and "$@" carries the command's arguments.
    std::vector<std::string> args = {"-c", R"(exec "$0" "$@" >/dev/full)", kExecutable};
    args.insert(args.end(), command.begin(), command.end());
    SCOPED_TRACE(args.back());
    auto r = run_process("/bin/sh", args);
    // Help and version output alike must end in status 1, with the write error first on standard
    // error.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: write to standard output\n")) << r.err;
  }
  // Nothing to print on standard output: a usage error keeps its own status.
  auto usage = run_process("/bin/sh", {"-c", R"(exec "$0" "$@" >/dev/full)", kExecutable, "-x"});
  // A usage error writes only to standard error, so the full device is never written and status 2
  // stands.
  EXPECT_EQ(usage.status, 2) << usage.err;
}

// Three input lines give two answers, because the initialized notification gets none; end of input
// then ends the process with status 0.
TEST(CliE2eTest, InitializeThenToolsListThenEndOfInput) {
  auto r = serve({kHost}, lines({kInitialize, kInitialized, kToolsList}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto messages = responses(r.out);
  ASSERT_EQ(messages.size(), 2u) << r.out;
  const auto& init = messages[0].as_object();
  EXPECT_EQ(init.at("id"), 1);
  EXPECT_EQ(init.at("result").at("serverInfo").at("name"), "ravelin");
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-11-25");
  const auto& list = messages[1].as_object();
  EXPECT_EQ(list.at("id"), 2);
  std::vector<std::string> names;
  for (const auto& tool : list.at("result").at("tools").as_array()) {
    names.emplace_back(tool.at("name").as_string());
  }
  // Order-sensitive comparison: the tools must be listed in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"get_issue", "get_repo", "list_issues", "whoami"}));
}

TEST(CliE2eTest, InputClosedBeforeInitializeFails) {
  // Empty input means the end of input comes while the server still waits for initialize, so it
  // exits with status 1.
  auto r = serve({kHost, kNoColour}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: connection closed: initialize request\n"), std::string::npos)
      << r.err;
}

TEST(CliE2eTest, GarbageLineIsAnsweredAndReadingContinues) {
  // The garbage line draws a Parse error answer (-32700), but the empty line draws none: three
  // answers in all, the last for tools/list, show that reading went on.
  auto r = serve({kHost}, lines({kInitialize, kInitialized, "this is not json", "", kToolsList}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto messages = responses(r.out);
  ASSERT_EQ(messages.size(), 3u) << r.out;
  EXPECT_EQ(messages[1].at("error").at("code"), -32700);
  EXPECT_EQ(messages[1].at("error").at("message"), "Parse error");
  EXPECT_EQ(messages[2].at("id"), 2);
  EXPECT_TRUE(messages[2].as_object().contains("result"));
}

// A client that sends many requests, never reads an answer and ends its input: once the
// answers past kMaxUnwrittenBytes have waited kOutputStallTimeout untaken, the output fails,
// reading goes on to the end of input and the process ends as usual.
TEST(CliE2eTest, EndOfInputEndsTheProcessThoughNoAnswerIsRead) {
  // Enough requests that the unread answers exceed twice the server's unwritten-output limit, as
  // the assertion below checks.
  constexpr int kRequests = 1500;
  const std::string answers = serve({kHost}, lines({kInitialize, kToolsList})).out;
  // Roughly one tools/list answer: output "A\nB\n" gives the length of B plus 2.
  const std::size_t answer_size = answers.size() - answers.find('\n');
  ASSERT_GT(answer_size * kRequests, 2 * mcp::kMaxUnwrittenBytes);
  std::string input = lines({kInitialize, kInitialized});
  // Ids start at 2 because initialize used 1, so every request has its own id.
  for (int id = 2; id < 2 + kRequests; ++id) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
  }

  // Standard error goes to a temporary file, which does not fill up as an unread pipe would, and
  // is read back after the exit.
  std::FILE* err_file = std::tmpfile();
  ASSERT_NE(err_file, nullptr);
  base::process::Command command{
      kExecutable, {"serve"}, "", base::process::isolated_environment({kHost, kNoColour})};
  base::process::Streams streams;
  // Standard input is a pipe so the test can write it and then close it.
  streams.in = base::process::Stream::kPipe;
  streams.err_fd = fileno(err_file);
  auto child = base::process::spawn(command, streams);
  ASSERT_TRUE(child) << child.error().message();
  const auto start = std::chrono::steady_clock::now();
  // write may take only part of the buffer, so the loop sends the rest until all input has gone.
  for (std::string_view left = input; !left.empty();) {
    const ssize_t n = ::write(child->in().get(), left.data(), left.size());
    ASSERT_GT(n, 0);
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  child->in().reset();  // the end of input; standard output is never read

  // Upper bound for the whole run: the stall time-out, then the drain time-out, plus ten seconds
  // of slack.
  const auto bound = mcp::kOutputStallTimeout + mcp::kDrainTimeout + std::chrono::seconds(10);
  const auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << "still running after " << bound.count() << " ms";
  EXPECT_EQ(*status, (base::process::ExitStatus{0, 0})) << status->describe();
  // Ending sooner than the stall time-out would mean the output gave up before it had waited as
  // long as set.
  EXPECT_GE(took, mcp::kOutputStallTimeout);

  std::rewind(err_file);
  std::string err;
  for (int c; (c = std::fgetc(err_file)) != EOF;) err += static_cast<char>(c);
  std::fclose(err_file);
  // The stall message quotes the time-out's count followed by "ms".
  EXPECT_NE(err.find("output not read for " + std::to_string(mcp::kOutputStallTimeout.count()) +
                     " ms"),
            std::string::npos)
      << err.substr(0, 4000);
  // The end of input was still reached after the output had failed.
  EXPECT_NE(err.find("input stream terminated"), std::string::npos) << err.substr(0, 4000);
}

TEST(CliE2eTest, StandardOutputCarriesOnlyJsonAtDebugLevel) {
  // Debug logging, a broken line and an unknown tool: exactly four answers must appear on standard
  // output (initialize, parse error, tools/list, tools/call error).
  auto r =
      serve({kHost, {"RAVELIN_LOG", "debug"}},
            lines({kInitialize, kInitialized, "{broken", kToolsList,
                   R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(responses(r.out).size(), 4u) << r.out;
  // The debug events did happen; they went to standard error.
  EXPECT_NE(r.err.find("DEBUG"), std::string::npos) << r.err;
}

TEST(CliE2eTest, StartupLogLineNamesTheHost) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string host;
  };
  // The logged host is normalised: scheme and domain in lower case, the default port 443 dropped,
  // dot segments resolved.
  const std::vector<Case> cases = {
      {{kHost}, "http://127.0.0.1:9/"},
      // Unset, or not Unicode: the built-in default.
      {{}, "https://codeberg.org/"},
      {{{"FORGEJO_HOST", "https://\xff.example/"}}, "https://codeberg.org/"},
      {{{"FORGEJO_HOST", "HTTPS://Forge.Example:443/a/../b"}}, "https://forge.example/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto env = c.env;
    env.push_back(kNoColour);
    auto r = serve(env, lines({kInitialize}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ravelin: starting ravelin on stdio host=)" +
        std::regex_replace(c.host, std::regex(R"([.^$|()\[\]{}*+?\\/])"), R"(\$&)") + "\n");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(r.err, match, line)) << r.err;
    // Position 0 means the start line is the very first text on standard error.
    EXPECT_EQ(match.position(0), 0) << "the start line comes first:\n" << r.err;
  }
  // With colour on (the default), the line carries escape sequences.
  auto coloured = serve({kHost}, lines({kInitialize}));
  // ESC followed by [ opens an ANSI escape sequence.
  EXPECT_NE(coloured.err.find("\x1b["), std::string::npos);
}

TEST(CliE2eTest, BadForgejoHostStopsStartUpBeforeTheTransport) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  // Empty and scheme-less hosts fail the URL parse alike; each bad host must stop the run with
  // status 1, empty standard output, a src/server/ location and no start line.
  const std::vector<Case> cases = {
      {{{"FORGEJO_HOST", "example.com"}}, "Error: relative URL without a base\n"},
      {{{"FORGEJO_HOST", ""}}, "Error: relative URL without a base\n"},
      {{{"FORGEJO_HOST", "https://exa mple.com"}}, "Error: invalid domain character\n"},
      // HTTP selected without a token: the host is still reported first.
      {{{"FORGEJO_HOST", "example.com"}, {"MCP_TRANSPORT", "HTTP"}},
       "Error: relative URL without a base\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto env = c.env;
    env.push_back(kNoColour);
    auto r = serve(env, lines({kInitialize}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_NE(r.err.find("\nLocation:\n    src/server/"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("starting ravelin"), std::string::npos);
  }
}

TEST(CliE2eTest, TransportChoice) {
  struct Case {
    std::string value;
    bool http;
  };
  // The match ignores case but is otherwise exact: padding or any other word falls back to stdio.
  const std::vector<Case> cases = {
      {"http", true},   {"HTTP", true},   {"hTtP", true},   {"https", false},
      {"stdio", false}, {" http", false}, {"http ", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MCP_TRANSPORT='" + c.value + "'");
    auto r = serve({kHost, kNoColour, {"MCP_TRANSPORT", c.value}}, lines({kInitialize}));
    if (c.http) {
      // No token is set: the HTTP transport refuses to start, which shows it was chosen.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Error: http transport requires MCP_HTTP_TOKEN"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // Over stdio the lone initialize draws exactly one answer, and no warning appears, even for
      // an unknown value.
      EXPECT_EQ(responses(r.out).size(), 1u);
      EXPECT_NE(r.err.find("starting ravelin on stdio"), std::string::npos);
      EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace ravelin::testing
