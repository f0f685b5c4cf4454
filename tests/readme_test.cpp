// The README read as a newcomer reads it, so that it cannot drift from the program: the quick
// start's shell commands run against the built executable, with a fake registry and a fake
// Forgejo in place of Codeberg; every JSON example parses and every client entry in it starts a
// server that answers `initialize`; every troubleshooting row with a command to reproduce it
// prints the message the row names. The systemd unit under deploy/ passes `systemd-analyze`.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "forge_serve_process.hpp"
#include "http_probe.hpp"
#include "support/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using test_support::RecordedRequest;

const fs::path kSource = RAVELIN_SOURCE_DIR;
const std::string kRegistry = "https://codeberg.org/api/packages/lanternworks/generic/ravelin";
const std::string kRegistryPath = "/api/packages/lanternworks/generic/ravelin";
const std::string kAsset = "ravelin-linux-x86_64";
// The placeholders the README's examples use for a token.
const std::string kQuickStartToken = "paste-the-application-token-here";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& readme() {
  static const std::string text = read_text(kSource / "README.md");
  return text;
}

// From the heading line to the next heading of the same level.
std::string section(std::string_view heading) {
  const std::string& doc = readme();
  auto start = doc.find("\n" + std::string(heading) + "\n");
  if (start == std::string::npos) return {};
  auto end = doc.find("\n## ", start + heading.size() + 2);
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The bodies of the fenced blocks of that language, in order.
std::vector<std::string> fenced(const std::string& text, std::string_view language) {
  std::vector<std::string> blocks;
  const std::string open = "\n```" + std::string(language) + "\n";
  for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    auto end = text.find("\n```\n", at - 1);
    blocks.push_back(text.substr(at, end + 1 - at));
    at = end;
  }
  return blocks;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

bool is_text(const json::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

std::string text_of(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

struct Ran {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// bash -c `script` with exactly `environment`; standard input is empty.
Ran run_bash(const std::string& script,
             const std::vector<std::pair<std::string, std::string>>& environment) {
  base::process::Command command{.executable = "/bin/bash",
                                 .arguments = {"-c", "exec 2>&1\n" + script},
                                 .environment = base::process::isolated_environment(environment)};
  auto child = base::process::spawn(command, {.out = base::process::Stream::kPipe});
  if (!child) return {-1, "spawn: " + child.error().message()};
  Ran ran;
  // The command's own end closes the pipe; the limit only stops a hang from stalling the suite.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wanted{.fd = child->out().get(), .events = POLLIN, .revents = 0};
    if (left <= 0ms || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[8192];
    const ssize_t got = ::read(child->out().get(), buffer, sizeof buffer);
    if (got <= 0) break;
    ran.output.append(buffer, static_cast<std::size_t>(got));
  }
  auto status = child->wait_for(10s);
  ran.status = status ? status->code : -1;
  return ran;
}

// Codeberg as far as the README's commands go: the package registry with this build as the
// release, and a Forgejo API that answers like Forgejo for the few requests the commands send.
class FakeCodeberg {
 public:
  FakeCodeberg() {
    release_ = read_text(RAVELIN_EXECUTABLE);
    sidecar_ = base::to_hex(base::sha256(release_)) + "  " + kAsset + "\n";
    server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
  }

  // The README's Codeberg addresses and host key, pointed at this server.
  std::string substitute(std::string text) const {
    text = replace_all(std::move(text), kRegistry, server_.url(kRegistryPath));
    return replace_all(std::move(text), "\"codeberg.org\"", "\"" + host_key() + "\"");
  }
  std::string host_key() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string base_url() const { return server_.base_url() + "/"; }
  const FakeHttpServer& server() const { return server_; }

 private:
  FakeResponse answer(const RecordedRequest& request) const {
    const std::string latest = kRegistryPath + "/latest/" + kAsset;
    if (request.target == latest) return FakeResponse::text(200, release_);
    if (request.target == latest + ".sha256") return FakeResponse::text(200, sidecar_);
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/api/v1/user") {
      auto authorization = request.header("Authorization");
      if (!authorization) return FakeResponse::json(401, R"({"message":"token is required"})");
      if (*authorization != "token " + kQuickStartToken &&
          *authorization != "token the-access-token") {
        return FakeResponse::json(401, R"({"message":"user does not exist [uid: 0, name: ]"})");
      }
      return FakeResponse::json(200, read_text(fs::path(RAVELIN_TESTDATA_DIR) / "forge/user.json"));
    }
    return FakeResponse::json(404, R"({"errors":[],"message":"The target couldn't be found."})");
  }

  FakeHttpServer server_;
  std::string release_;
  std::string sidecar_;
};

TEST(ReadmeQuickStart, ItsOfflineCommandsInstallRegisterAndAnswerWhoami) {
  FakeCodeberg codeberg;
  forge_test::TempDir home, work;
  // Lines that install system packages or fetch the Inspector need the network; the machine
  // that runs the suite has the packages already.
  std::string script = "set -euo pipefail\ncd " + quoted(work.path()) + "\n";
  std::vector<std::string> left_out;
  const auto blocks = fenced(section("## Quick start"), "sh");
  ASSERT_GE(blocks.size(), 4u) << "install, keys.json, verify and debug blocks";
  for (const std::string& block : blocks) {
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("sudo ") || line.starts_with("npx ")) {
        left_out.push_back(line);
      } else {
        script += codeberg.substitute(line) + "\n";
      }
    }
  }
  EXPECT_EQ(left_out.size(), 2u) << "only the apt-get and npx lines need the network";

  const Ran ran =
      run_bash(script, {{"HOME", home.path().string()}, {"FORGEJO_HOST", codeberg.base_url()}});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_NE(ran.output.find(kAsset + ": OK"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("ravelin 0.1.0 ("), std::string::npos) << ran.output;
  // The verify line's expected answer, with the fixture's user in place of "your-name".
  EXPECT_NE(ran.output.find(R"(\"login\": \"octo)"), std::string::npos) << ran.output;
  // The debug run names what the README tells a newcomer to look for.
  EXPECT_NE(ran.output.find("looked up the login for this call key_store=\"" +
                            (home.path() / ".local/share/tackle/keys.json").string() +
                            "\" host_key=\"" + codeberg.host_key() + "\" login=Application"),
            std::string::npos)
      << ran.output;
  EXPECT_TRUE(fs::exists(home.path() / ".local/bin/ravelin"));
  EXPECT_EQ(fs::status(home.path() / ".local/share/tackle/keys.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  bool token_sent = false;
  for (const auto& request : codeberg.server().requests()) {
    if (request.target.starts_with("/api/v1/user")) {
      token_sent = request.header("Authorization") == "token " + kQuickStartToken;
    }
  }
  EXPECT_TRUE(token_sent) << "whoami went out without the quick start's token";
}

// The instant `date` prints in the expires_at form is one ravelin reads: a login that expires an
// hour from now is used as it stands, without a refresh.
TEST(ReadmeCredentials, TheDateCommandWritesAnExpiresAtRavelinReads) {
  const auto blocks = fenced(section("## Credentials"), "sh");
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_TRUE(blocks[0].starts_with("date ")) << blocks[0];
  const Ran now = run_bash(blocks[0], {});
  ASSERT_EQ(now.status, 0) << now.output;
  json::error_code ec;
  const json::value instant = json::parse(now.output, ec);
  ASSERT_FALSE(ec) << now.output;
  ASSERT_TRUE(instant.is_array() && instant.as_array().size() == 9) << now.output;

  FakeCodeberg codeberg;
  forge_test::TempDir home;
  fs::create_directories(home.path() / ".local/share/tackle");
  std::ofstream(home.path() / ".local/share/tackle/keys.json")
      << R"({"hosts":{")" << codeberg.host_key()
      << R"(":{"type":"OAuth","name":"n","token":"the-access-token","refresh_token":"r",)"
      << R"("expires_at":)" << json::serialize(instant) << "}}}";
  forge_test::ServeProcess serve(
      RAVELIN_EXECUTABLE, {{"HOME", home.path().string()}, {"FORGEJO_HOST", codeberg.base_url()}});
  serve.initialize();
  EXPECT_TRUE(forge_test::result_text(serve.call_tool("whoami")).has_value())
      << serve.stderr_text();
  EXPECT_EQ(serve.finish(), 0);
  ASSERT_EQ(codeberg.server().request_count(), 1u);
  EXPECT_EQ(codeberg.server().requests()[0].header("Authorization"), "token the-access-token");
}

// Every JSON example parses; every server entry in a client configuration starts ravelin the
// way the client would and gets an answer to `initialize`, over stdio and over HTTP.
TEST(ReadmeClients, EveryConfigurationStartsAServerThatAnswers) {
  const auto blocks = fenced(readme(), "json");
  ASSERT_GE(blocks.size(), 8u);
  int stdio_entries = 0, http_entries = 0;
  std::map<std::string, std::unique_ptr<http_test::HttpServe>> servers;  // by bearer token
  for (const std::string& block : blocks) {
    json::error_code ec;
    const json::value config = json::parse(block, ec);
    ASSERT_FALSE(ec) << ec.message() << " in\n" << block;
    for (const char* key : {"mcpServers", "servers", "context_servers"}) {
      const json::value* entries = config.as_object().if_contains(key);
      if (!entries) continue;
      for (const auto& [name, entry_value] : entries->as_object()) {
        SCOPED_TRACE(std::string(name) + " in\n" + block);
        const json::object& entry = entry_value.as_object();
        const json::value* type = entry.if_contains("type");
        if (entry.contains("command")) {
          EXPECT_TRUE(!type || is_text(type, "stdio"));
          EXPECT_TRUE(text_of(entry.at("command")).ends_with("/.local/bin/ravelin"));
          EXPECT_EQ(json::serialize(entry.at("args")), R"(["serve"])");
          forge_test::ServeProcess::Environment environment;
          forge_test::TempDir home;
          environment["HOME"] = home.path().string();
          if (const json::value* env = entry.if_contains("env")) {
            for (const auto& [variable, value] : env->as_object()) {
              environment[std::string(variable)] = text_of(value);
            }
          }
          forge_test::ServeProcess serve(RAVELIN_EXECUTABLE, environment);
          const json::value answer = serve.initialize();
          EXPECT_TRUE(answer.is_object() && answer.as_object().contains("result"))
              << serve.stderr_text();
          EXPECT_EQ(serve.finish(), 0);
          ++stdio_entries;
          continue;
        }
        const json::value* url = nullptr;
        for (const char* spelling : {"url", "serverUrl", "httpUrl"}) {
          if (!url) url = entry.if_contains(spelling);
        }
        ASSERT_NE(url, nullptr) << "neither a command nor a URL";
        EXPECT_TRUE(!type || is_text(type, "http") || is_text(type, "streamableHttp") ||
                    is_text(type, "streamable-http"));
        EXPECT_TRUE(is_text(url, "http://127.0.0.1:8080/mcp")) << json::serialize(*url);
        const std::string authorization = text_of(entry.at("headers").at("Authorization"));
        ASSERT_TRUE(authorization.starts_with("Bearer "));
        const std::string token = authorization.substr(7);
        auto& serve = servers[token];
        if (!serve) {
          serve = std::make_unique<http_test::HttpServe>(
              RAVELIN_EXECUTABLE, forge_test::ServeProcess::Environment{{"MCP_HTTP_TOKEN", token}});
        }
        http_test::Call call;
        call.method = "POST";
        call.url = serve->url();
        call.headers = {"Authorization: " + authorization,
                        "Accept: application/json, text/event-stream",
                        "Content-Type: application/json"};
        call.body =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-11-25","capabilities":{},"clientInfo":{"name":"readme","version":"1"}}})";
        call.stop_when = [](const std::string& body) {
          return body.find("\"result\"") != std::string::npos;
        };
        EXPECT_EQ(http_test::perform(call).status, 200);
        ++http_entries;
      }
    }
  }
  // The quick start and six clients over stdio, six clients over HTTP.
  EXPECT_GE(stdio_entries, 7);
  EXPECT_GE(http_entries, 6);
}

struct Row {
  std::string message;    // the first cell
  std::string reproduce;  // the last cell
};

// The rows of the troubleshooting tables, header and rule lines left out.
std::vector<Row> troubleshooting_rows() {
  std::vector<Row> rows;
  std::istringstream lines(section("## Troubleshooting"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ") || line.starts_with("| Message |") ||
        line.starts_with("| Answer |")) {
      continue;
    }
    // Cells split at " | "; a pipe inside a command is written "\|".
    if (!line.ends_with(" |")) continue;
    line.resize(line.size() - 2);
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 2; i < line.size(); ++i) {
      if (line.compare(i, 3, " | ") == 0) {
        cells.push_back(cell);
        cell.clear();
        i += 2;
      } else {
        cell += line[i];
      }
    }
    cells.push_back(cell);
    rows.push_back({cells.front(), replace_all(cells.back(), "\\|", "|")});
  }
  return rows;
}

// The texts in backquotes.
std::vector<std::string> quoted_texts(const std::string& cell) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; (at = cell.find('`', at)) != std::string::npos;) {
    const bool doubled = cell.compare(at, 3, "`` ") == 0;
    const std::size_t start = at + (doubled ? 3 : 1);
    const std::size_t end = cell.find(doubled ? " ``" : "`", start);
    if (end == std::string::npos) break;
    texts.push_back(cell.substr(start, end - start));
    at = end + (doubled ? 3 : 1);
  }
  return texts;
}

// `text` with each "…" standing for anything: the pieces appear in order.
bool shows(const std::string& output, const std::string& text) {
  std::size_t from = 0;
  std::size_t piece_start = 0;
  for (;;) {
    const std::size_t ellipsis = text.find("…", piece_start);
    std::string piece = text.substr(piece_start, ellipsis - piece_start);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
    if (!piece.empty()) {
      from = output.find(piece, from);
      if (from == std::string::npos) return false;
      from += piece.size();
    }
    if (ellipsis == std::string::npos) return true;
    piece_start = ellipsis + std::string_view("…").size();
  }
}

// Whether `name` is a test executable (registered in a CMake list), a test suite, or a suite's
// test, somewhere in the sources.
bool names_a_test(const std::string& name) {
  const auto dot = name.find('.');
  const std::string suite = name.substr(0, dot);
  const std::string test = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (const char* top : {"tests", "lib", "src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / top)) {
      const auto extension = entry.path().extension();
      if (extension != ".cpp" && extension != ".cmake" && extension != ".txt") continue;
      const std::string text = read_text(entry.path());
      if (name.ends_with("_test")) {
        if (text.find("ravelin_unit_test(" + name) != std::string::npos) return true;
        continue;
      }
      for (const char* form : {"TEST(", "TEST_F(", "TEST_P("}) {
        const auto at = text.find(form + suite + ",");
        if (at != std::string::npos &&
            (test.empty() || text.find(" " + test + ")", at) != std::string::npos)) {
          return true;
        }
      }
    }
  }
  return false;
}

TEST(ReadmeTroubleshooting, EveryRowWithACommandPrintsItsMessage) {
  const auto blocks = fenced(section("## Troubleshooting"), "sh");
  ASSERT_EQ(blocks.size(), 1u) << "the call and keys helpers";
  const auto rows = troubleshooting_rows();
  ASSERT_GE(rows.size(), 30u);

  FakeCodeberg codeberg;
  // The HTTP rows talk to the server of the README's HTTP section, here on a free port.
  const std::string token = "the-token";
  http_test::HttpServe server(RAVELIN_EXECUTABLE, {{"MCP_HTTP_TOKEN", token}});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  forge_test::TempDir bin;
  fs::create_symlink(RAVELIN_EXECUTABLE, bin.path() / "ravelin");
  const char* path = std::getenv("PATH");

  int reproduced = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message + " | " + row.reproduce);
    if (row.reproduce.starts_with("manual")) {
      // A test a manual row names exists: a Suite or Suite.Name, or a test executable.
      for (const std::string& name : quoted_texts(row.reproduce)) {
        const bool suite = std::isupper(static_cast<unsigned char>(name.front())) &&
                           name.find_first_of(" _") == std::string::npos &&
                           name.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos;
        if (suite || name.ends_with("_test")) {
          EXPECT_TRUE(names_a_test(name)) << name;
        }
      }
      continue;
    }
    const auto commands = quoted_texts(row.reproduce);
    ASSERT_EQ(commands.size(), 1u) << "a row reproduces by one command, or says manual";
    ASSERT_EQ(row.reproduce, "`" + commands[0] + "`");
    if (commands[0].find("chmod 000") != std::string::npos && ::geteuid() == 0) continue;

    forge_test::TempDir home;
    const std::string command =
        replace_all(codeberg.substitute(commands[0]), "127.0.0.1:8080", address);
    const Ran ran = run_bash(blocks[0] + command,
                             {{"HOME", home.path().string()},
                              {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")},
                              {"FORGEJO_HOST", codeberg.base_url()},
                              {"MCP_HTTP_TOKEN", token},
                              {"NO_COLOR", "1"}});
    auto expected = quoted_texts(row.message);
    if (expected.empty()) expected.push_back("HTTP/1.1 " + row.message.substr(0, 3) + " ");
    bool found = false;
    for (const std::string& text : expected) {
      found = found || shows(ran.output, replace_all(text, "127.0.0.1:8080", address));
    }
    EXPECT_TRUE(found) << ran.output;
    ++reproduced;
  }
  EXPECT_GE(reproduced, 15);
}

// The HTTP section's check, sent to a server started as that section starts one.
TEST(ReadmeHttpMode, TheCurlCheckListsTheFourTools) {
  std::string check;
  for (const std::string& block : fenced(section("## HTTP mode"), "sh")) {
    if (block.starts_with("curl ")) check = block;
  }
  ASSERT_FALSE(check.empty());
  const std::string token = "the-token";
  http_test::HttpServe server(RAVELIN_EXECUTABLE, {{"MCP_HTTP_TOKEN", token}});
  const Ran ran =
      run_bash("set -o pipefail\n" + replace_all(check, "127.0.0.1:8080",
                                                 "127.0.0.1:" + std::to_string(server.port())),
               {{"MCP_HTTP_TOKEN", token}});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output,
            "\"name\":\"get_issue\"\n\"name\":\"get_repo\"\n\"name\":\"list_issues\"\n"
            "\"name\":\"whoami\"\n\"name\":\"ravelin\"\n");
}

// The unit passes systemd's own check: known directives, valid values, an executable
// ExecStart once %h is the home directory it is installed for.
TEST(DeployUnit, SystemdAnalyzeVerifiesIt) {
  fs::path analyze;
  for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
    if (fs::exists(candidate)) analyze = candidate;
  }
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  forge_test::TempDir home;
  fs::create_directories(home.path() / ".local/bin");
  fs::create_symlink(RAVELIN_EXECUTABLE, home.path() / ".local/bin/ravelin");
  fs::create_directories(home.path() / ".config/ravelin");
  std::ofstream(home.path() / ".config/ravelin/http.env") << "MCP_HTTP_TOKEN=t\n";
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const Ran ran = run_bash(
      quoted(analyze) + " --user verify --man=no " +
          quoted(kSource / "deploy/systemd/ravelin.service"),
      {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home.path() / "run").string()}});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "") << "systemd-analyze warns";
}

}  // namespace
