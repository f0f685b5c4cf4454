// The four tools end to end: the built `ravelin serve` over its standard streams, a temporary
// HOME without keys.json (so every call is anonymous) and FORGEJO_HOST at a fake Forgejo that
// records what arrives and answers from a script.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "forge_serve_process.hpp"
#include "rest-client/records.hpp"
#include "support/fake_http_server.hpp"

namespace {

using boost::json::object;
using boost::json::value;
using forge_test::ServeProcess;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

// The single text for every body that cannot be decoded: empty, not JSON, trailing data after a
// record, or the wrong shape, as the status cases below show.
constexpr std::string_view kMalformed = "the response from forgejo was not properly structured";
// JSON-RPC internal error; in this file every failing tool call, a forge status included, arrives
// with this code.
constexpr std::int64_t kInternalError = -32603;

const std::filesystem::path kData = std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge";

std::string read_fixture(const std::string& name) { return forge_test::read_file(kData / name); }

// Adds an X-Total-Count header to a 200 JSON answer; list_issues reads it, so an empty,
// non-numeric or out-of-range count (9223372036854775808 is one past the int64 maximum) fails as
// malformed, while "-2", "0" and "+1" are accepted.
FakeResponse with_total_count(std::string count, std::string body) {
  auto answer = FakeResponse::json(200, std::move(body));
  answer.headers.push_back({"X-Total-Count", std::move(count)});
  return answer;
}

struct Call {
  std::string tool;
  // A null here means the request carries no arguments member at all, not an arguments value of
  // null.
  value arguments;  // null: no `arguments` member
};

std::string describe(const Call& call) {
  return call.tool + " " + boost::json::serialize(call.arguments);
}

class ForgeTools : public ::testing::Test {
 protected:
  // Each start spawns ravelin serve with the fixture's empty HOME and the given forge address and
  // runs the initialize handshake, so tools can be called right after.
  void start(const std::string& host) {
    serve_ = std::make_unique<ServeProcess>(
        RAVELIN_EXECUTABLE,
        ServeProcess::Environment{
            {"HOME", home_.path().string()}, {"FORGEJO_HOST", host}, {"NO_COLOR", "1"}});
    const auto init = serve_->initialize();
    ASSERT_TRUE(init.is_object() && init.as_object().contains("result"))
        << boost::json::serialize(init) << "\n"
        << serve_->stderr_text();
  }
  void start() { start(forge_.base_url()); }

  // Needs start to have run first; serve_ stays null until then.
  value call(const Call& c) { return serve_->call_tool(c.tool, c.arguments); }

  // Calls the tool and expects a -32603 error with exactly `message` and no data.
  void expect_error(const Call& c, std::string_view message) {
    const auto response = call(c);
    const auto error = forge_test::rpc_error(response);
    ASSERT_TRUE(error.has_value()) << describe(c) << " -> " << boost::json::serialize(response);
    EXPECT_EQ(error->code, kInternalError) << describe(c);
    EXPECT_EQ(error->message, message) << describe(c);
    // Only code and message are expected; any data member in the error fails the case.
    EXPECT_FALSE(error->has_data) << describe(c);
  }

  // Tests that never call start leave serve_ null and skip these checks.
  void TearDown() override {
    if (!serve_) return;
    // A stray line is any output not taken as a reply to a call; front() is only reached when the
    // assertion fails, which means the list is non-empty.
    EXPECT_TRUE(serve_->stray_lines().empty()) << serve_->stray_lines().front();
    EXPECT_EQ(serve_->finish(), 0) << serve_->stderr_text();
    // Anonymous calls must not create a key store.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".local/share/tackle/keys.json"));
  }

  // Declared before home_ and serve_, so the process is destroyed first and the forge and HOME
  // outlive it.
  FakeHttpServer forge_;
  forge_test::TempDir home_;
  std::unique_ptr<ServeProcess> serve_;
};

// ---- What goes on the wire -------------------------------------------------------------------

TEST_F(ForgeTools, EachToolSendsOneBareGetToItsTarget) {
  start();
  struct Case {
    Call call;
    std::string_view target;
  };
  // The targets show how arguments reach the path: space and slash become %20 and %2F, the UTF-8
  // bytes of ü become %C3%BC, and the unreserved . - _ ~ stay as they are. Extra or wrongly typed
  // arguments to whoami and get_repo are ignored, and a negative index is sent as it is. state
  // becomes open unless it is exactly "closed" or "all".
  const std::vector<Case> cases = {
      {{"whoami", nullptr}, "/api/v1/user?"},
      {{"whoami", object{{"owner", 5}, {"junk", true}}}, "/api/v1/user?"},
      {{"get_repo", object{{"owner", "octo cat/x"}, {"repo", "a.b-c_d~"}}},
       "/api/v1/repos/octo%20cat%2Fx/a.b-c_d~?"},
      {{"get_repo", object{{"owner", "m\xC3\xBCller"}, {"repo", "r"}, {"extra", 1}}},
       "/api/v1/repos/m%C3%BCller/r?"},
      {{"get_issue", object{{"owner", "o"}, {"repo", "r"}, {"index", 7}}},
       "/api/v1/repos/o/r/issues/7?"},
      {{"get_issue", object{{"owner", "o"}, {"repo", "r"}, {"index", -1}}},
       "/api/v1/repos/o/r/issues/-1?"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", nullptr}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "open"}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", ""}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "OPEN"}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "Closed"}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "bogus"}}},
       "/api/v1/repos/o/r/issues?state=open"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "closed"}}},
       "/api/v1/repos/o/r/issues?state=closed"},
      {{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "all"}}},
       "/api/v1/repos/o/r/issues?state=all"},
  };
  for (const auto& c : cases) {
    forge_.clear_requests();
    // A queued 500 answers just this one request, so each case ends with a known error and only
    // the request itself is examined.
    forge_.enqueue(FakeResponse::json(500, "{}"));
    expect_error(c.call, "unexpected status code 500 Internal Server Error");
    const auto requests = forge_.requests();
    // clear_requests at the top of the loop keeps this count to the one request of this case.
    ASSERT_EQ(requests.size(), 1u) << describe(c.call);
    const auto& r = requests.front();
    EXPECT_EQ(r.method, "GET") << describe(c.call);
    EXPECT_EQ(r.target, c.target) << describe(c.call);
    EXPECT_EQ(r.body, "") << describe(c.call);
    EXPECT_FALSE(r.header("Content-Type").has_value()) << describe(c.call);
    EXPECT_FALSE(r.header("Authorization").has_value()) << describe(c.call);
    EXPECT_EQ(r.header("Accept").value_or(""), "*/*") << describe(c.call);
    // Only the client name and version prefix of the agent string are fixed; the rest is not
    // checked.
    EXPECT_TRUE(r.header("User-Agent").value_or("").starts_with("tkl-client/0.5.0 ("))
        << describe(c.call);
  }
}

TEST_F(ForgeTools, SubPathBaseStillSendsTheApiPathAtTheHostRoot) {
  // A base with a sub-path; the targets checked below still begin at /api/v1, so the path part of
  // FORGEJO_HOST does not reach the request.
  start(forge_.base_url() + "/forgejo/sub/");
  forge_.enqueue(FakeResponse::json(401, "{}"));
  // An empty object body leaves the category word alone, without a ": message" tail.
  expect_error({"whoami", nullptr}, "unauthorized");
  forge_.enqueue(FakeResponse::json(404, "{}"));
  expect_error({"get_issue", object{{"owner", "o"}, {"repo", "r"}, {"index", 3}}}, "not found");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/user?");
  EXPECT_EQ(requests[1].target, "/api/v1/repos/o/r/issues/3?");
}

TEST_F(ForgeTools, DotNamesAreRefusedBeforeAnythingIsSent) {
  start();
  const std::string tail = "cannot be sent: \".\" and \"..\" would change the request path";
  expect_error({"get_repo", object{{"owner", ".."}, {"repo", "r"}}}, "owner \"..\" " + tail);
  expect_error({"get_repo", object{{"owner", "o"}, {"repo", "."}}}, "repository \".\" " + tail);
  expect_error({"get_issue", object{{"owner", "."}, {"repo", "r"}, {"index", 1}}},
               "owner \".\" " + tail);
  expect_error({"list_issues", object{{"owner", "o"}, {"repo", ".."}}},
               "repository \"..\" " + tail);
  // None of the four refusals produced a request at the forge.
  EXPECT_EQ(forge_.request_count(), 0u);
}

// ---- How answers are judged ------------------------------------------------------------------

TEST_F(ForgeTools, EveryStatusBecomesItsErrorText) {
  start();
  const Call whoami{"whoami", nullptr};
  const Call repo{"get_repo", object{{"owner", "o"}, {"repo", "r"}}};
  const Call issue{"get_issue", object{{"owner", "o"}, {"repo", "r"}, {"index", 1}}};
  const Call list{"list_issues", object{{"owner", "o"}, {"repo", "r"}}};
  const std::string sentence = "The target couldn't be found.";
  struct Case {
    Call call;
    FakeResponse answer;
    std::string message;
  };
  // A string message member is appended after the category, a missing or null one leaves the
  // category alone, and any other body is malformed. In these cases get_repo, get_issue and
  // list_issues give 404 a category, whoami gives one to 401 and 403, and list_issues to 422.
  // Every other status reads "unexpected status code N Reason", with the reason empty for 599.
  const std::vector<Case> cases = {
      {repo, FakeResponse::json(404, R"({"errors":[],"message":")" + sentence + R"(","url":"u"})"),
       "not found: " + sentence},
      {repo, FakeResponse::json(404, "{}"), "not found"},
      {repo, FakeResponse::json(404, ""), std::string(kMalformed)},
      {repo, FakeResponse::text(404, "<html>404</html>"), std::string(kMalformed)},
      {repo, FakeResponse::json(404, R"({"message":7})"), std::string(kMalformed)},
      {repo, FakeResponse::json(401, R"({"message":"no"})"),
       "unexpected status code 401 Unauthorized"},
      {repo, FakeResponse::json(500, ""), "unexpected status code 500 Internal Server Error"},
      {repo, FakeResponse::json(599, ""), "unexpected status code 599 "},
      {repo, FakeResponse::json(201, "{}"), "unexpected status code 201 Created"},
      {repo, FakeResponse::json(204, ""), "unexpected status code 204 No Content"},
      {repo, FakeResponse::json(200, "not json"), std::string(kMalformed)},
      {repo, FakeResponse::json(200, read_fixture("repository.json") + " x"),
       std::string(kMalformed)},
      {issue, FakeResponse::json(404, R"({"message":"issue does not exist"})"),
       "not found: issue does not exist"},
      {issue, FakeResponse::json(200, "[]"), std::string(kMalformed)},
      {whoami, FakeResponse::json(401, R"({"message":"token is required","url":null})"),
       "unauthorized: token is required"},
      {whoami, FakeResponse::json(403, R"({"message":null})"), "access denied"},
      {whoami, FakeResponse::json(404, "{}"), "unexpected status code 404 Not Found"},
      {list, FakeResponse::json(422, R"({"message":"invalid state"})"),
       "validation failed: invalid state"},
      {list, FakeResponse::json(404, R"({"message":"repo"})"), "not found: repo"},
      {list, FakeResponse::json(403, "{}"), "unexpected status code 403 Forbidden"},
      {list, FakeResponse::json(200, "{}"), std::string(kMalformed)},
      {list, with_total_count("", "[]"), std::string(kMalformed)},
      {list, with_total_count("many", "[]"), std::string(kMalformed)},
      {list, with_total_count("9223372036854775808", "[]"), std::string(kMalformed)},
  };
  // Each call consumes the answer queued just before it, so the cases run in order against one
  // process.
  for (const auto& c : cases) {
    forge_.enqueue(c.answer);
    expect_error(c.call, c.message);
  }
}

// ---- What comes back -------------------------------------------------------------------------

TEST_F(ForgeTools, ResultsAreTheRecordsRewrittenExactly) {
  start();
  struct Case {
    Call call;
    std::string target;
    FakeResponse answer;
    std::string expected_file;
  };
  // Answers are routed to the exact target, not queued, so a fixture is only served when the tool
  // asks for that path. The list case also shows that a negative total count is accepted.
  const std::vector<Case> cases = {
      {{"whoami", nullptr},
       "/api/v1/user?",
       FakeResponse::json(200, read_fixture("user.json")),
       "whoami.expected.txt"},
      {{"get_repo", object{{"owner", "octo"}, {"repo", "hello-world"}}},
       "/api/v1/repos/octo/hello-world?",
       FakeResponse::json(200, read_fixture("repository.json")),
       "get_repo.expected.txt"},
      {{"get_issue", object{{"owner", "octo"}, {"repo", "hello-world"}, {"index", 7}}},
       "/api/v1/repos/octo/hello-world/issues/7?",
       FakeResponse::json(200, read_fixture("issue.json")),
       "get_issue.expected.txt"},
      {{"list_issues", object{{"owner", "octo"}, {"repo", "hello-world"}, {"state", "all"}}},
       "/api/v1/repos/octo/hello-world/issues?state=all",
       with_total_count("-2", read_fixture("issues.json")),
       "list_issues.expected.txt"},
  };
  for (const auto& c : cases) {
    forge_.route("GET", c.target, c.answer);
    const auto response = call(c.call);
    const auto text = forge_test::result_text(response);
    ASSERT_TRUE(text.has_value()) << describe(c.call) << " -> " << boost::json::serialize(response);
    // The tool's text must match the expected fixture byte for byte.
    EXPECT_EQ(*text, read_fixture(c.expected_file)) << describe(c.call);
  }
}

// The answer line carries the record's text escaped exactly once, byte for byte as a JSON
// writer would put it: every fixture, and a page of 500 issues.
TEST_F(ForgeTools, AnswerLinesCarryTheTextEscapedOnce) {
  start();
  std::string issue = read_fixture("issue.json");
  std::string page = "[";
  // Joins 500 copies of the issue fixture into one JSON array, making one large page.
  for (int i = 0; i < 500; ++i) page += (i == 0 ? "" : ",") + issue;
  page += "]";
  // The expected text for the page comes from the program's own decoder and to_json, so this case
  // checks the escaping on the wire, not the rewriting.
  auto decoded = forgejo::decode_issue_list(page);
  ASSERT_TRUE(decoded) << decoded.error().message;
  struct Case {
    std::string tool;
    std::string arguments;
    std::string target;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"whoami", "{}", "/api/v1/user?", read_fixture("user.json"),
       read_fixture("whoami.expected.txt")},
      {"get_repo", R"({"owner":"o","repo":"r"})", "/api/v1/repos/o/r?",
       read_fixture("repository.json"), read_fixture("get_repo.expected.txt")},
      {"get_issue", R"({"owner":"o","repo":"r","index":7})", "/api/v1/repos/o/r/issues/7?", issue,
       read_fixture("get_issue.expected.txt")},
      {"list_issues", R"({"owner":"o","repo":"r"})", "/api/v1/repos/o/r/issues?state=open", page,
       forgejo::to_json(*decoded)},
  };
  // Each case gets a fresh id, 9001 upward, written into both the request and the expected line.
  int id = 9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    forge_.route("GET", c.target, FakeResponse::json(200, c.body));
    serve_->send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                      R"(,"method":"tools/call","params":{"name":")" + c.tool +
                      R"(","arguments":)" + c.arguments + "}}");
    std::string expected = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"result":{"content":[{"type":"text","text":)";
    // append_string writes the text as one quoted, escaped JSON string, the form a single escaping
    // yields.
    base::json_text::append_string(expected, c.text);
    expected += R"(}],"isError":false}})";
    // The raw reply line is read rather than going through call_tool, so the exact bytes are
    // compared.
    const auto line = serve_->read_line(ServeProcess::kResponseDeadline);
    ASSERT_TRUE(line.has_value());
    // EXPECT_TRUE instead of EXPECT_EQ keeps the long line out of the failure report; only its
    // first 300 characters are shown.
    EXPECT_TRUE(*line == expected) << line->substr(0, 300);
  }
}

TEST_F(ForgeTools, IssueListsWithAndWithoutEntries) {
  start();
  const Call list{"list_issues", object{{"owner", "o"}, {"repo", "r"}, {"state", "closed"}}};
  struct Case {
    FakeResponse answer;
    std::string text;
  };
  // Whitespace around an empty array is accepted, a zero or "+1" count is accepted, and an issue
  // whose optional fields are null or empty still renders.
  const std::vector<Case> cases = {
      {FakeResponse::json(200, " [ ]\r\n"), "[]"},
      {with_total_count("0", "[]"), "[]"},
      {with_total_count("+1", R"([{"id":1,"number":1,"html_url":"","url":null,"created_at":null,)"
                              R"("updated_at":null,"closed_at":null,"due_date":null}])"),
       read_fixture("bare_issue_list.expected.txt")},
  };
  for (const auto& c : cases) {
    forge_.enqueue(c.answer);
    const auto response = call(list);
    const auto text = forge_test::result_text(response);
    ASSERT_TRUE(text.has_value()) << boost::json::serialize(response);
    EXPECT_EQ(*text, c.text);
  }
}

// ---- Connections and credentials -------------------------------------------------------------

// Tool calls one after another ride on one kept-alive connection, and a forge that closes after
// every answer costs a reconnect, never a failed call.
TEST_F(ForgeTools, SequentialCallsShareOneKeptConnection) {
  constexpr int kCalls = 6;
  // A handler instead of queued answers, so every one of the calls gets the same 404 however many
  // arrive.
  forge_.set_handler([](const test_support::RecordedRequest&) {
    return FakeResponse::json(404, R"({"message":"gone"})");
  });
  start();
  for (int i = 0; i < kCalls; ++i) {
    expect_error({"get_repo", object{{"owner", "o"}, {"repo", "r"}}}, "not found: gone");
  }
  EXPECT_EQ(forge_.request_count(), static_cast<std::size_t>(kCalls));
  // Six calls over a single connection: the client keeps the connection open between calls.
  EXPECT_EQ(forge_.connection_count(), 1u);
}

TEST(ForgeConnections, AForgeClosingAfterEachAnswerStillServesEveryCall) {
  constexpr int kCalls = 6;
  // A server of its own, because the fixture's forge_ is built with default options and this case
  // needs close_after_each_answer.
  FakeHttpServer forge([](const test_support::RecordedRequest&) {
    return FakeResponse::json(404, R"({"message":"gone"})");
  },
                       {.close_after_each_answer = true});
  forge_test::TempDir home;
  ServeProcess serve(RAVELIN_EXECUTABLE, {{"HOME", home.path().string()},
                                          {"FORGEJO_HOST", forge.base_url()},
                                          {"NO_COLOR", "1"}});
  serve.initialize();
  for (int i = 0; i < kCalls; ++i) {
    const auto error = forge_test::rpc_error(
        serve.call_tool("get_repo", object{{"owner", "o"}, {"repo", "r"}}));
    ASSERT_TRUE(error.has_value()) << i;
    EXPECT_EQ(error->message, "not found: gone") << i;
  }
  // The forge closes after every answer, so each call opens a new connection and the count equals
  // the number of calls, all of which still got their answer.
  EXPECT_EQ(forge.connection_count(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(serve.finish(), 0) << serve.stderr_text();
}

// A user name and password in FORGEJO_HOST are never sent, and every text that shows the URL
// (the start-up log line, error texts) shows the password as "***".
TEST_F(ForgeTools, HostCredentialsAreNeitherSentNorShown) {
  // The user and password sit only in the authority of FORGEJO_HOST; the 500 queued next answers
  // the first request.
  const std::string authority = "127.0.0.1:" + std::to_string(forge_.port());
  forge_.enqueue(FakeResponse::json(500, "{}"));
  start("http://alice:hunter2@" + authority + "/");
  expect_error({"whoami", nullptr}, "unexpected status code 500 Internal Server Error");
  const auto requests = forge_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The URL's user and password are not turned into an Authorization header.
  EXPECT_FALSE(requests[0].header("Authorization").has_value());

  // A port with nothing listening, so the request fails to connect and the error text shows the
  // URL with the password masked.
  const std::string dead = "127.0.0.1:" + std::to_string(forge_test::closed_port());
  auto refused = std::make_unique<ServeProcess>(
      RAVELIN_EXECUTABLE, ServeProcess::Environment{{"HOME", home_.path().string()},
                                                    {"FORGEJO_HOST", "http://alice:hunter2@" + dead},
                                                    {"NO_COLOR", "1"}});
  refused->initialize();
  const auto error = forge_test::rpc_error(refused->call_tool("whoami"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "error sending request for url (http://alice:***@" + dead +
                                "/api/v1/user?)");
  EXPECT_EQ(refused->finish(), 0);
  // Checks stderr of both processes, the one that reached the forge and the one that was refused.
  for (const std::string& text : {refused->stderr_text(), serve_->stderr_text()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("alice:***@"), std::string::npos) << text;
  }
}

// ---- When nothing answers --------------------------------------------------------------------

TEST_F(ForgeTools, ConnectionRefusedNamesTheFullRequestUrl) {
  const std::string host = "http://127.0.0.1:" + std::to_string(forge_test::closed_port());
  start(host);
  // The message names the full request URL, path and query included, with arguments encoded as on
  // the wire, as the second call's a%20b shows.
  expect_error({"whoami", nullptr}, "error sending request for url (" + host + "/api/v1/user?)");
  expect_error(
      {"list_issues", object{{"owner", "a b"}, {"repo", "r"}, {"state", "all"}}},
      "error sending request for url (" + host + "/api/v1/repos/a%20b/r/issues?state=all)");
}

// A client that cannot be built fails every tool the same way, before any request.
TEST_F(ForgeTools, ClientResolutionFailureIsAnInternalError) {
  // An ftp scheme fails when the client is built, so each tool gives the same text and the forge
  // receives nothing.
  start("ftp://127.0.0.1:" + std::to_string(forge_.port()) + "/");
  expect_error({"whoami", nullptr}, "scheme must be http or https");
  expect_error({"get_repo", object{{"owner", "o"}, {"repo", "r"}}}, "scheme must be http or https");
  expect_error({"list_issues", object{{"owner", "o"}, {"repo", "r"}}},
               "scheme must be http or https");
  EXPECT_EQ(forge_.request_count(), 0u);
}

}  // namespace
