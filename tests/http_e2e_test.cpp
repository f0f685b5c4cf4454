// The Streamable HTTP transport end to end: the built `ravelin serve` with MCP_TRANSPORT=http,
// libcurl as the client, and a fake Forgejo behind the tools (no keys.json: calls are anonymous).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_probe.hpp"
#include "support/fake_http_server.hpp"

namespace {

using forge_test::ServeProcess;
using http_test::Call;
using http_test::HttpServe;
using http_test::perform;
using http_test::Reply;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using namespace std::chrono_literals;

// The token has an inner blank, so the passing requests below show it is compared as one whole
// string, and TearDown checks that it never reaches the log.
constexpr std::string_view kToken = "s3cret token";
const std::string kAuth = "Authorization: Bearer " + std::string(kToken);
// Streamable HTTP POSTs must accept both media types; the refusal table shows 406 when either is
// missing.
const std::string kAcceptBoth = "Accept: application/json, text/event-stream";
const std::string kJson = "Content-Type: application/json";

// The fixtures the fake forge serves, and the expected tool texts, come from the forge
// subdirectory of the test data directory.
const std::filesystem::path kData = std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge";

// Only the id varies; the protocol version here is the session revision, not kRevision, which the
// stateless requests use.
std::string initialize_body(int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
         R"("clientInfo":{"name":"e2e","version":"1"}}})";
}

// params is pasted in as raw JSON text, so callers pass literal JSON; the default gives an empty
// params object.
std::string request_body(int id, std::string_view method, std::string_view params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
         std::string(method) + R"(","params":)" + std::string(params) + "}";
}

// The one JSON-RPC message on a request's stream.
boost::json::value only_message(const Reply& reply) {
  // Priming events carry an id but no data, so they are not counted. Zero or several data events
  // give JSON null, and the callers' .at() calls then throw and fail the test; parse throws on
  // data that is not JSON.
  auto data = http_test::event_data(reply.body);
  if (data.size() != 1) return nullptr;
  return boost::json::parse(data.front());
}

// Each test gets its own fake forge and its own server process, started in SetUp with the token
// and the forge's URL.
class HttpTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    forge_.route("GET", "/api/v1/repos/o/r/issues/7?",
                 FakeResponse::json(200, forge_test::read_file(kData / "issue.json")));
    forge_.route("GET", "/api/v1/user?",
                 FakeResponse::json(200, forge_test::read_file(kData / "user.json")));
    forge_.route("GET", "/api/v1/repos/o/r?",
                 FakeResponse::json(200, forge_test::read_file(kData / "repository.json")));
    // Issue 7 answers from fixtures and issue 8 with 404, giving the tests a successful get_issue
    // call and a refused one.
    forge_.route("GET", "/api/v1/repos/o/r/issues/8?", FakeResponse::json(404, "{}"));
    forge_.route("GET", "/api/v1/repos/o/r/issues?state=open",
                 FakeResponse::json(200, forge_test::read_file(kData / "issues.json")));
    // The server gets the token the tests present and the fake forge's base URL, so every tool
    // call reaches forge_.
    serve_ = std::make_unique<HttpServe>(
        RAVELIN_EXECUTABLE, ServeProcess::Environment{{"MCP_HTTP_TOKEN", std::string(kToken)},
                                                      {"FORGEJO_HOST", forge_.base_url()}});
  }

  // Tests that stop their own server reset serve_, which this guard skips. Otherwise SIGTERM must
  // end the server with status 0 (finish gives -1 if it had to kill it). The token check runs
  // after exit, so it sees all of stderr.
  void TearDown() override {
    if (!serve_) return;
    ::kill(serve_->process().pid(), SIGTERM);
    EXPECT_EQ(serve_->process().finish(5s), 0) << serve_->process().stderr_text();
    EXPECT_EQ(serve_->process().stderr_text().find(kToken), std::string::npos)
        << "the token was logged";
  }

  // Always sends the token, both Accept types and the JSON content type; extra headers go after
  // them, which is how session ids and the stateless headers are added.
  Reply post(std::string body, std::vector<std::string> extra = {}) {
    Call call{"POST", serve_->url(), {kAuth, kAcceptBoth, kJson}, std::move(body)};
    call.headers.insert(call.headers.end(), extra.begin(), extra.end());
    return perform(call);
  }

  // initialize + notifications/initialized; the session id.
  std::string open_session() {
    // The initialize answer must carry Mcp-Session-Id, and the initialized notification sent with
    // it must get 202. EXPECT is used because ASSERT cannot return a value; a missing id returns
    // an empty string, which later requests turn into an unknown-session failure.
    Reply init = post(initialize_body());
    EXPECT_EQ(init.status, 200) << init.body;
    auto id = init.header("Mcp-Session-Id");
    EXPECT_TRUE(id.has_value());
    if (!id) return {};
    Reply ready = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                       {"Mcp-Session-Id: " + *id});
    EXPECT_EQ(ready.status, 202);
    return *id;
  }

  // Every request after the handshake goes through here with the session header added to post's
  // defaults.
  Reply in_session(const std::string& session, std::string body) {
    return post(std::move(body), {"Mcp-Session-Id: " + session});
  }

  // Declared before serve_, so serve_ is destroyed first and the server is gone before the fake
  // forge stops.
  FakeHttpServer forge_;
  std::unique_ptr<HttpServe> serve_;
};

// The /other path gives 401, not 404, so the token is checked before routing. The scheme word is
// matched case-sensitively, a doubled space or a missing token fails, and OPTIONS gets no
// exemption.
TEST_F(HttpTransport, EveryRequestWithoutTheRightTokenIsRefusedWithAnEmpty401) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
  };
  // For the PUT case, right without its last character shows that a prefix of the token does not
  // pass.
  const std::string right = "Bearer " + std::string(kToken);
  const std::vector<Case> cases = {
      {"POST", "/mcp", std::nullopt},
      {"GET", "/mcp", "bearer " + std::string(kToken)},
      {"POST", "/mcp", "BEARER " + std::string(kToken)},
      {"DELETE", "/mcp", "Bearer  " + std::string(kToken)},
      {"POST", "/mcp", "Bearer wrong"},
      {"POST", "/mcp", "Bearer"},
      {"GET", "/other", std::nullopt},
      {"OPTIONS", "/mcp", std::nullopt},
      {"OPTIONS", "/other", "Bearer wrong"},
      {"PUT", "/mcp/below", right.substr(0, right.size() - 1)},
  };
  for (const Case& c : cases) {
    // Every case carries a valid initialize body and both Accept types, so only the Authorization
    // header and the method and path vary.
    Call call{c.method, serve_->url(c.path), {kAcceptBoth, kJson}, initialize_body()};
    if (c.authorization) call.headers.push_back("Authorization: " + *c.authorization);
    Reply reply = perform(call);
    EXPECT_EQ(reply.status, 401) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, "") << c.method << " " << c.path;
    // The challenge names the scheme alone, with no realm or error attributes.
    EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer") << c.method << " " << c.path;
  }
  // A trailing blank is part of the presented token (curl would trim it; a raw request keeps it).
  auto raw = http_test::raw_exchange(
      serve_->port(),
      "GET /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + right +
          " \r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n",
      5000ms);
  EXPECT_TRUE(raw.received.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << raw.received;
  // The same request with the right token passes the check (and fails later, on the session).
  auto passed = http_test::raw_exchange(
      serve_->port(),
      "GET /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + right +
          "\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n",
      5000ms);
  EXPECT_TRUE(passed.received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << passed.received;
}

// A refused request is logged at debug level with what it asked for and from where, and never
// with the token it presented (nor the one expected).
TEST_F(HttpTransport, ARefusedRequestIsLoggedAtDebugWithoutItsToken) {
  ::kill(serve_->process().pid(), SIGTERM);
  // The fixture's server is stopped and replaced by one logging at debug; TearDown then stops the
  // replacement.
  ASSERT_EQ(serve_->process().finish(5s), 0);
  serve_ = std::make_unique<HttpServe>(
      RAVELIN_EXECUTABLE, ServeProcess::Environment{{"MCP_HTTP_TOKEN", std::string(kToken)},
                                                    {"FORGEJO_HOST", forge_.base_url()},
                                                    {"RAVELIN_LOG", "debug"}});
  // A token other than kToken, so the final search proves that the presented value itself never
  // reaches the log.
  const std::string presented = "presented-secret-4711";
  // The query string is there to show that the logged record names the path without its query.
  Reply reply = perform(Call{"POST",
                             serve_->url("/mcp?query=kept-out"),
                             {kAcceptBoth, kJson, "Authorization: Bearer " + presented},
                             initialize_body()});
  EXPECT_EQ(reply.status, 401);
  // The record may be written after the reply arrives, so the test waits for it rather than
  // reading stderr at once.
  ASSERT_TRUE(serve_->wait_for_log("request refused", 5s)) << serve_->process().stderr_text();
  const std::string err = serve_->process().stderr_text();
  // Narrows err to the first line that contains the marker, so the checks below look only at that
  // record; the assertion above guarantees that find succeeds.
  const std::string line = err.substr(err.find("request refused"));
  const std::string refused = line.substr(0, line.find('\n'));
  EXPECT_NE(refused.find("401"), std::string::npos) << refused;
  EXPECT_NE(refused.find("POST"), std::string::npos) << refused;
  EXPECT_NE(refused.find("/mcp"), std::string::npos) << refused;
  EXPECT_NE(refused.find("127.0.0.1:"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("kept-out"), std::string::npos) << refused;
  EXPECT_EQ(err.find(presented), std::string::npos) << err;
}

// Every case breaks one rule and keeps all the others, so the status shows which check fired. The
// open session lets the version and Last-Event-Id cases get past the session check to their own.
TEST_F(HttpTransport, EachRefusalHasItsStatusAndText) {
  const std::string session = open_session();
  const std::string with_session = "Mcp-Session-Id: " + session;
  struct Case {
    std::string name;
    Call call;
    long status;
    std::string body;  // exact
  };
  auto mcp = serve_->url();
  // /mcpx shows a prefix of the mount does not count as the endpoint. The upper-case media type
  // shows Content-Type is compared case-sensitively. Last-Event-Id 99/0 names a stream that was
  // never opened, and 0-1 lacks the slash form.
  const std::vector<Case> cases = {
      {"other path", {"GET", serve_->url("/other"), {kAuth}}, 404, ""},
      {"prefix is not a mount", {"GET", serve_->url("/mcpx"), {kAuth}}, 404, ""},
      {"PUT", {"PUT", mcp, {kAuth}}, 405, "Method Not Allowed"},
      {"foreign host", {"GET", mcp, {kAuth, "Host: proxy.example.com"}}, 403,
       "Forbidden: Host header is not allowed"},
      {"host not an authority", {"GET", mcp, {kAuth, "Host: a b"}}, 400,
       "Bad Request: Invalid Host header"},
      {"POST accepts only JSON",
       {"POST", mcp, {kAuth, "Accept: application/json", kJson}, initialize_body()}, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"POST accepts anything", {"POST", mcp, {kAuth, "Accept: */*", kJson}, initialize_body()},
       406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"GET accepts JSON", {"GET", mcp, {kAuth, "Accept: application/json", with_session}}, 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"text body",
       {"POST", mcp, {kAuth, kAcceptBoth, "Content-Type: text/plain"}, initialize_body()}, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"upper-case media type",
       {"POST", mcp, {kAuth, kAcceptBoth, "Content-Type: Application/JSON"}, initialize_body()},
       415, "Unsupported Media Type: Content-Type must be application/json"},
      {"no session, not initialize",
       {"POST", mcp, {kAuth, kAcceptBoth, kJson}, request_body(2, "tools/list")}, 422,
       "Unexpected message, expect initialize request"},
      {"no session, a notification",
       {"POST", mcp, {kAuth, kAcceptBoth, kJson}, R"({"jsonrpc":"2.0","method":"x"})"}, 422,
       "Unexpected message, expect initialize request"},
      {"unknown session",
       {"POST", mcp, {kAuth, kAcceptBoth, kJson, "Mcp-Session-Id: nope"},
        request_body(2, "tools/list")},
       404, "Not Found: Session not found"},
      {"GET unknown session",
       {"GET", mcp, {kAuth, "Accept: text/event-stream", "Mcp-Session-Id: nope"}}, 404,
       "Not Found: Session not found"},
      {"GET without session", {"GET", mcp, {kAuth, "Accept: text/event-stream"}}, 400,
       "Bad Request: Session ID is required"},
      {"DELETE without session", {"DELETE", mcp, {kAuth}}, 400,
       "Bad Request: Session ID is required"},
      {"unsupported version",
       {"POST", mcp, {kAuth, kAcceptBoth, kJson, with_session, "MCP-Protocol-Version: 1999-01-01"},
        request_body(2, "tools/list")},
       400, "Bad Request: Unsupported MCP-Protocol-Version: 1999-01-01"},
      {"GET unsupported version",
       {"GET", mcp, {kAuth, "Accept: text/event-stream", with_session, "MCP-Protocol-Version: x"}},
       400, "Bad Request: Unsupported MCP-Protocol-Version: x"},
      {"DELETE unsupported version",
       {"DELETE", mcp, {kAuth, with_session, "MCP-Protocol-Version: 2099-01-01"}}, 400,
       "Bad Request: Unsupported MCP-Protocol-Version: 2099-01-01"},
      {"resumption of an unknown stream",
       {"GET", mcp, {kAuth, "Accept: text/event-stream", with_session, "Last-Event-Id: 99/0"}},
       400, "Bad Request: the stream cannot be resumed from that Last-Event-Id"},
      {"resumption with an id of another form",
       {"GET", mcp, {kAuth, "Accept: text/event-stream", with_session, "Last-Event-Id: 0-1"}},
       400, "Bad Request: the stream cannot be resumed from that Last-Event-Id"},
  };
  for (const Case& c : cases) {
    Reply reply = perform(c.call);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body, c.body) << c.name;
    if (!c.body.empty()) {
      // Refusals with a text body are sent as UTF-8 plain text; the empty-bodied 404s are not
      // checked for a content type.
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // The 405 is requested again to check its Allow header, which lists exactly the three methods
  // the endpoint serves.
  Reply put = perform({"PUT", mcp, {kAuth}});
  EXPECT_EQ(put.header("Allow"), "GET, POST, DELETE");
  // The foreign-host case must also leave this warning in the log; the wait allows for the write
  // coming after the reply.
  EXPECT_TRUE(serve_->wait_for_log(
      "WARN mcp::http: rejected request with disallowed Host header (possible DNS rebinding "
      "attempt)",
      2s));

  // A body that is not a JSON-RPC message: the text goes on with the reason.
  Reply bad = post("{not json");
  // A body that cannot be deserialized gets 415, the same status as a wrong media type.
  EXPECT_EQ(bad.status, 415);
  EXPECT_TRUE(bad.body.starts_with("fail to deserialize request body ")) << bad.body;
  // The text must run on past the fixed prefix, so the parser's reason is included.
  EXPECT_GT(bad.body.size(), std::string_view("fail to deserialize request body ").size());
}

TEST_F(HttpTransport, AllowedHostsPassWithAnyPort) {
  for (std::string host : {"localhost:1234", "[::1]:8080", "127.0.0.1", "LOCALHOST"}) {
    Reply reply = perform({"GET", serve_->url(), {kAuth, "Host: " + host}});
    // Past the host check, the request fails on its missing Accept.
    EXPECT_EQ(reply.status, 406) << host;
  }
}

// One session from initialize through tools/list, two tool calls and a client response to DELETE,
// after which its id is unknown.
TEST_F(HttpTransport, AFullSessionServesTheToolsAndEndsWithDelete) {
  Reply init = post(initialize_body());
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(init.header("Cache-Control"), "no-cache");
  const auto session = init.header("Mcp-Session-Id");
  ASSERT_TRUE(session);
  // The session id is exactly 32 lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(*session, std::regex("[0-9a-f]{32}"))) << *session;
  // The stream announces the reconnection delay and gives every event an id.
  EXPECT_TRUE(init.body.starts_with("id: ")) << init.body;
  EXPECT_NE(init.body.find("\nretry: 3000\n"), std::string::npos) << init.body;
  // Two ids: the priming event that opens the stream and the event holding the initialize
  // response.
  EXPECT_EQ(http_test::event_ids(init.body).size(), 2u) << init.body;
  auto init_message = only_message(init);
  ASSERT_TRUE(init_message.is_object()) << init.body;
  EXPECT_EQ(init_message.at("result").at("serverInfo").at("name"), "ravelin");

  EXPECT_EQ(in_session(*session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")
                .status,
            202);
  Reply list = in_session(*session, request_body(2, "tools/list"));
  ASSERT_EQ(list.status, 200);
  auto tools = only_message(list).at("result").at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
  // tools/list must return these four tools in exactly this order.
  EXPECT_EQ(names, (std::vector<std::string>{"get_issue", "get_repo", "list_issues", "whoami"}));

  Reply issue = in_session(*session, request_body(3, "tools/call",
                                                  R"({"name":"get_issue","arguments":)"
                                                  R"({"owner":"o","repo":"r","index":7}})"));
  ASSERT_EQ(issue.status, 200);
  auto issue_message = only_message(issue);
  EXPECT_EQ(issue_message.at("id"), 3);
  // The tool's text output is compared byte for byte with the stored expected file.
  EXPECT_EQ(issue_message.at("result").at("content").at(0).at("text").as_string(),
            forge_test::read_file(kData / "get_issue.expected.txt"));

  // A refused call is an error on a 200 stream, not an HTTP error.
  Reply missing = in_session(*session, request_body(4, "tools/call",
                                                    R"({"name":"get_issue","arguments":)"
                                                    R"({"owner":"o","repo":"r","index":8}})"));
  ASSERT_EQ(missing.status, 200);
  // Issue 8 is routed to a 404 in SetUp, and it comes back as a JSON-RPC error whose message is
  // "not found".
  EXPECT_EQ(only_message(missing).at("error").at("message"), "not found") << missing.body;

  // A response from the client is accepted like a notification.
  EXPECT_EQ(in_session(*session, R"({"jsonrpc":"2.0","id":"s1","result":{}})").status, 202);

  // DELETE answers 202 with an empty body; afterwards the session id gets 404 like any unknown
  // session.
  Reply end = perform({"DELETE", serve_->url(), {kAuth, "Mcp-Session-Id: " + *session}});
  EXPECT_EQ(end.status, 202);
  EXPECT_EQ(end.body, "");
  EXPECT_EQ(in_session(*session, request_body(5, "tools/list")).status, 404);
}

// Session a's whoami waits 800ms at the forge while session b makes three list calls. All three
// must finish within 700ms of the start, which holds only if a's pending call does not block b.
TEST_F(HttpTransport, TwoSessionsInterleaveIndependently) {
  const std::string a = open_session();
  const std::string b = open_session();
  ASSERT_NE(a, b);
  // Slow answers for one session must not hold up the other.
  auto slow = FakeResponse::json(200, forge_test::read_file(kData / "user.json"));
  slow.delay = 800ms;
  // Routes the user endpoint again with the delayed answer, so only whoami is slowed.
  forge_.route("GET", "/api/v1/user?", slow);
  auto started = std::chrono::steady_clock::now();
  // std::launch::async forces a separate thread, so the slow call really runs alongside the loop
  // below.
  auto slow_call = std::async(std::launch::async, [&] {
    return in_session(a, request_body(10, "tools/call", R"({"name":"whoami"})"));
  });
  for (int i = 0; i < 3; ++i) {
    Reply list = in_session(b, request_body(20 + i, "tools/list"));
    EXPECT_EQ(only_message(list).at("id"), 20 + i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
  Reply whoami = slow_call.get();
  EXPECT_EQ(only_message(whoami).at("id"), 10) << whoami.body;
  EXPECT_TRUE(only_message(whoami).as_object().contains("result")) << whoami.body;

  // Deleting a leaves b working: a's next request gets 404 while b still answers.
  EXPECT_EQ(perform({"DELETE", serve_->url(), {kAuth, "Mcp-Session-Id: " + a}}).status, 202);
  EXPECT_EQ(in_session(a, request_body(30, "tools/list")).status, 404);
  EXPECT_EQ(only_message(in_session(b, request_body(31, "tools/list"))).at("id"), 31);
}

// The tools/list stream has two events, ids[0] the priming event and ids[1] the response. Resuming
// after ids[0] must replay exactly the response under its original id, resuming after ids[1]
// replays nothing, and a sequence past what the stream sent is refused.
TEST_F(HttpTransport, AStreamResumesWholeAfterTheLastEventSeen) {
  const std::string session = open_session();
  Reply list = in_session(session, request_body(2, "tools/list"));
  auto ids = http_test::event_ids(list.body);
  ASSERT_EQ(ids.size(), 2u) << list.body;
  const std::string response = http_test::event_data(list.body).at(0);

  // The stop predicate sees the body read so far and ends the read when it returns true; the
  // 2000ms limit ends reads on streams that stay open.
  auto resume = [&](const std::string& last, std::function<bool(const std::string&)> stop) {
    return perform(Call{"GET",
                        serve_->url(),
                        {kAuth, "Accept: text/event-stream", "Mcp-Session-Id: " + session,
                         "Last-Event-Id: " + last},
                        std::nullopt,
                        std::move(stop),
                        2000ms});
  };
  // From the priming event: the response is replayed, with its own id.
  Reply replay = resume(ids[0], [&](const std::string& body) {
    // Stops once the replayed response has arrived, because the resumed stream stays open
    // afterwards.
    return body.find(response) != std::string::npos;
  });
  EXPECT_EQ(replay.status, 200);
  EXPECT_TRUE(replay.stopped) << replay.body;
  EXPECT_EQ(http_test::event_ids(replay.body), std::vector<std::string>{ids[1]});
  EXPECT_EQ(http_test::event_data(replay.body), std::vector<std::string>{response});

  // After the last event nothing is replayed; the stream stays open for what the server sends.
  Reply nothing = resume(ids[1], {});
  EXPECT_EQ(nothing.status, 200);
  // Status 200 with an empty body: the read ended at its time limit, with the stream still open
  // and nothing sent on it.
  EXPECT_EQ(nothing.body, "");

  // An id beyond what was sent cannot be replayed whole.
  auto stream = ids[1].substr(0, ids[1].find('/'));
  Reply ahead = resume(stream + "/9", {});
  EXPECT_EQ(ahead.status, 400);
}

// A quick answer goes out together with its stream's priming event; a slow one does not hold
// the priming event (and with it the id to resume from) back until it comes.
TEST_F(HttpTransport, ASlowAnswersPrimingEventArrivesLongBeforeIt) {
  const std::string session = open_session();
  auto slow = FakeResponse::json(200, forge_test::read_file(kData / "user.json"));
  slow.delay = 1500ms;
  forge_.route("GET", "/api/v1/user?", slow);
  const auto sent = std::chrono::steady_clock::now();
  Reply primed = perform(Call{"POST",
                              serve_->url(),
                              {kAuth, kAcceptBoth, kJson, "Mcp-Session-Id: " + session},
                              request_body(5, "tools/call", R"({"name":"whoami"})"),
                              [](const std::string& body) {
                                return body.find("retry: 3000") != std::string::npos;
                              },
                              5000ms});
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1000ms);
  EXPECT_EQ(primed.status, 200);
  EXPECT_TRUE(primed.stopped) << primed.body;
  // The one id belongs to the priming event; the answer has not been sent yet.
  EXPECT_EQ(http_test::event_ids(primed.body).size(), 1u) << primed.body;
  EXPECT_TRUE(http_test::event_data(primed.body).empty()) << primed.body;
}

TEST_F(HttpTransport, SigtermEndsOpenStreamsAndExitsZero) {
  const std::string session = open_session();
  // The stream is open once its priming event arrived: that is the signal to send SIGTERM.
  std::promise<void> primed;
  auto primed_seen = primed.get_future();
  // Only the stream thread reads and writes told, so set_value runs once; a second set_value on
  // the same promise would throw.
  bool told = false;
  auto stream = std::async(std::launch::async, [&] {
    return perform(Call{"GET",
                        serve_->url(),
                        {kAuth, "Accept: text/event-stream", "Mcp-Session-Id: " + session},
                        std::nullopt,
                        [&](const std::string& body) {
                          // The first blank line ends the first event on the stream, the priming
                          // one.
                          if (!told && body.find("\n\n") != std::string::npos) {
                            told = true;
                            primed.set_value();
                          }
                          return false;  // read on until the server ends the stream
                        },
                        10000ms});
  });
  // Waiting for the priming event means SIGTERM reaches an open stream, not a request still being
  // set up.
  ASSERT_EQ(primed_seen.wait_for(5s), std::future_status::ready);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(serve_->process().pid(), SIGTERM), 0);
  Reply ended = stream.get();
  // stream.get() returns only when the server ends the stream; the time check below then requires
  // both the stream's end and the exit to come within two seconds of the signal.
  const int status = serve_->process().finish(2s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_EQ(status, 0) << serve_->process().stderr_text();
  EXPECT_EQ(ended.status, 200);
  // Ended by the server, the stream still holds its priming event with an id.
  EXPECT_TRUE(ended.body.starts_with("id: ")) << ended.body;
  EXPECT_NE(serve_->process().stderr_text().find(
                "INFO ravelin::http: shutdown signal received, stopping http server"),
            std::string::npos);
  // Resetting serve_ makes TearDown skip signalling and waiting on a process that has already been
  // reaped.
  serve_.reset();
}

}  // namespace

namespace {

// Start-up refusals: nothing is served, the error text says why.
TEST(HttpStartup, RefusesWithoutTokenBeforeLookingAtTheAddressAndReportsBadAddressesAndBinds) {
  // HOME points at an empty directory for every start, so nothing in the real home directory
  // affects the outcome.
  forge_test::TempDir home;
  // Something listens already: the bind must fail.
  FakeHttpServer occupant;
  const std::string occupied = "127.0.0.1:" + std::to_string(occupant.port());
  const std::string kTokenMessage =
      "Error: http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to "
      "start an unauthenticated listener that would expose Forgejo credentials\n\nLocation:";
  struct Case {
    std::string name;
    ServeProcess::Environment environment;
    std::string expected;  // the start of standard error's error text
  };
  // The first case gives a bad address and no token, yet still gets the token message, which shows
  // the token is checked before the address is parsed. An empty token and one that is not valid
  // UTF-8 get the same message.
  const std::vector<Case> cases = {
      {"unset token, bad address", {{"MCP_HTTP_ADDR", "nonsense"}}, kTokenMessage},
      {"empty token", {{"MCP_HTTP_TOKEN", ""}}, kTokenMessage},
      {"token not UTF-8", {{"MCP_HTTP_TOKEN", "\xff"}}, kTokenMessage},
      {"name instead of address",
       {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "localhost:9000"}},
       "Error: invalid MCP_HTTP_ADDR `localhost:9000`\n\nCaused by:\n    invalid socket address "
       "syntax\n"},
      {"surrounding blank",
       {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", " 127.0.0.1:9000"}},
       "Error: invalid MCP_HTTP_ADDR ` 127.0.0.1:9000`\n"},
      {"no port", {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1"}},
       "Error: invalid MCP_HTTP_ADDR `127.0.0.1`\n"},
      {"IPv6 without brackets", {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "::1:9000"}},
       "Error: invalid MCP_HTTP_ADDR `::1:9000`\n"},
      {"port out of range", {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:65536"}},
       "Error: invalid MCP_HTTP_ADDR `127.0.0.1:65536`\n"},
      {"address in use", {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", occupied}},
       "Error: failed to bind " + occupied + "\n\nCaused by:\n    Address already in use\n"},
  };
  for (Case c : cases) {
    // emplace does not overwrite, but no case sets these keys. MCP_TRANSPORT in capitals still
    // selects the http transport, and NO_COLOR keeps colour codes out of the text compared below.
    c.environment.emplace("MCP_TRANSPORT", "HTTP");
    c.environment.emplace("HOME", home.path().string());
    c.environment.emplace("NO_COLOR", "1");
    ServeProcess process(RAVELIN_EXECUTABLE, c.environment);
    // Every refusal exits with code 1 within five seconds.
    EXPECT_EQ(process.finish(5s), 1) << c.name;
    const std::string err = process.stderr_text();
    // Matching from the first "Error: " skips anything logged before it; the expected text is only
    // a prefix because the report goes on after it.
    const auto at = err.find("Error: ");
    ASSERT_NE(at, std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(err.substr(at).starts_with(c.expected)) << c.name << ": " << err;
    // With no startup line in the log, the server never got as far as listening.
    EXPECT_EQ(err.find("starting ravelin on http"), std::string::npos) << c.name;
  }
}

TEST(HttpStartup, LogsTheBoundAddressAndServesAThreeBlankToken) {
  forge_test::TempDir home;
  struct Case {
    std::string addr;
    std::string logged;  // a pattern: port 0 shows the port the system chose
  };
  // Port 0 lets the system pick the port, and the patterns require a non-zero port, so the logged
  // address is the one actually bound.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:0", R"(addr=127\.0\.0\.1:[1-9][0-9]* )"},
                                         {"[::1]:0", R"(addr=\[::1\]:[1-9][0-9]* )"}}) {
    // A token of three blanks is non-empty and so accepted; FORGEJO_HOST must appear in the log as
    // given, path and trailing slash included.
    ServeProcess process(RAVELIN_EXECUTABLE, {{"MCP_TRANSPORT", "http"},
                                              {"MCP_HTTP_TOKEN", "   "},
                                              {"MCP_HTTP_ADDR", c.addr},
                                              {"FORGEJO_HOST", "http://forge.test/sub/"},
                                              {"HOME", home.path().string()},
                                              {"NO_COLOR", "1"}});
    std::string err;
    // Polls the log every 20ms, up to 250 times (about five seconds), until the startup line
    // appears.
    for (int i = 0; i < 250 && err.find("starting") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      err = process.stderr_text();
    }
    EXPECT_TRUE(std::regex_search(err, std::regex("INFO ravelin::http: starting ravelin on http " +
                                                  c.logged +
                                                  R"(endpoint="/mcp" host=http://forge\.test/sub/\n)")))
        << err;
    ::kill(process.pid(), SIGTERM);
    // SIGTERM must end this server with status 0 before the next address is tried.
    EXPECT_EQ(process.finish(5s), 0) << err;
  }

  // With a token of three blanks, exactly "Bearer " and three blanks passes.
  HttpServe serve(RAVELIN_EXECUTABLE, {{"MCP_HTTP_TOKEN", "   "}});
  // Raw requests keep trailing blanks in the header value exactly as written.
  auto ask = [&](std::string authorization) {
    return http_test::raw_exchange(serve.port(),
                                   "DELETE /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
                                       authorization + "\r\nConnection: close\r\n\r\n",
                                   5000ms)
        .received;
  };
  // Four blanks after Bearer, the separator plus the three-blank token, pass, and DELETE then
  // fails with 400 for lack of a session. Three or five blanks give 401, so the comparison neither
  // trims nor pads.
  EXPECT_TRUE(ask("Bearer    ").starts_with("HTTP/1.1 400 ")) << ask("Bearer    ");
  EXPECT_TRUE(ask("Bearer   ").starts_with("HTTP/1.1 401 "));
  EXPECT_TRUE(ask("Bearer     ").starts_with("HTTP/1.1 401 "));
  ::kill(serve.process().pid(), SIGTERM);
  EXPECT_EQ(serve.process().finish(5s), 0);
}

// What the open network sends: oversized, malformed, pipelined and half-sent requests.
class HttpLimits : public HttpTransport {
 protected:
  // Builds the request line and headers without the final blank line, so callers add their own
  // headers and end the section themselves.
  std::string head(std::string_view method, std::string_view extra = {}) {
    return std::string(method) + " /mcp HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\n" +
           kAcceptBoth + "\r\n" + kJson + "\r\n" + std::string(extra);
  }
};

// 1 MiB of body, which is the 1048576 in the 413 text, and 16 KiB of header section.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

TEST_F(HttpLimits, ABodyOverTheCapIsRefusedBeforeItIsSent) {
  // Only the header goes out: the answer must come without the body.
  auto over = http_test::raw_exchange(
      serve_->port(), head("POST", "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"),
      5000ms);
  EXPECT_TRUE(over.received.starts_with("HTTP/1.1 413 ")) << over.received;
  EXPECT_NE(over.received.find("Payload Too Large: the body exceeds 1048576 bytes"),
            std::string::npos);
  // The server closes the connection after refusing, rather than keeping it open for a body that
  // never comes.
  EXPECT_TRUE(over.closed_by_server);

  // Exactly at the cap the body is read and judged: an initialize padded with blanks.
  std::string body = initialize_body();
  // Pads with blanks, which JSON allows after the value, up to exactly kMaxBodyBytes bytes.
  body.append(kMaxBodyBytes - body.size(), ' ');
  Reply at_cap = post(body);
  EXPECT_EQ(at_cap.status, 200) << at_cap.body.substr(0, 200);
  // The padded body at the cap still opens a session.
  EXPECT_TRUE(at_cap.header("Mcp-Session-Id"));

  // A chunked body is cut off where it passes the cap.
  std::string chunked = head("POST", "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(64 * 1024, ' ');
  for (std::size_t sent = 0; sent <= kMaxBodyBytes; sent += chunk.size()) {
    chunked += "10000\r\n" + chunk + "\r\n";
  }
  auto cut = http_test::raw_exchange(serve_->port(), chunked, 5000ms);
  EXPECT_TRUE(cut.received.starts_with("HTTP/1.1 413 ")) << cut.received.substr(0, 200);
}

TEST_F(HttpLimits, AHeaderOverTheCapIsRefused) {
  // Builds a request whose header section, from request line to final blank line, is exactly total
  // bytes: used includes the filler line's CRLF and the ending CRLF, and the padding fills the
  // rest.
  auto padded = [&](std::size_t total) {
    std::string request = head("DELETE", "Mcp-Session-Id: x\r\nConnection: close\r\n");
    std::string filler = "X-Pad: ";
    const std::size_t used = request.size() + filler.size() + 4;  // its CRLF and the empty line
    filler.append(total - used, 'p');
    return request + filler + "\r\n\r\n";
  };
  auto at_cap = http_test::raw_exchange(serve_->port(), padded(kMaxHeaderBytes), 5000ms);
  // At the cap the header section is accepted and DELETE fails on the unknown session x with 404;
  // 64 bytes over gives 431.
  EXPECT_TRUE(at_cap.received.starts_with("HTTP/1.1 404 ")) << at_cap.received.substr(0, 100);
  auto over = http_test::raw_exchange(serve_->port(), padded(kMaxHeaderBytes + 64), 5000ms);
  EXPECT_TRUE(over.received.starts_with("HTTP/1.1 431 ")) << over.received.substr(0, 100);
}

// Three POSTs and a DELETE go out in one write on one connection. The answers must come in the
// order sent, and the DELETE's Connection: close ends the connection after it.
TEST_F(HttpLimits, PipelinedRequestsAreAnsweredInOrderAndMalformedOnesRefused) {
  const std::string session = open_session();
  std::string pipelined;
  for (int id : {11, 12, 13}) {
    const std::string body = request_body(id, "tools/list");
    pipelined += head("POST", "Mcp-Session-Id: " + session + "\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n") +
                 body;
  }
  pipelined += head("DELETE", "Mcp-Session-Id: " + session + "\r\nConnection: close\r\n\r\n");
  auto answers = http_test::raw_exchange(serve_->port(), pipelined, 5000ms);
  auto first = answers.received.find("\"id\":11");
  auto second = answers.received.find("\"id\":12");
  auto third = answers.received.find("\"id\":13");
  auto deleted = answers.received.find("HTTP/1.1 202 Accepted");
  // npos is the largest size_t, so the chain also fails when any of the three ids is missing; only
  // deleted needs its own npos check.
  EXPECT_TRUE(first < second && second < third && third < deleted &&
              deleted != std::string::npos)
      << answers.received;
  EXPECT_TRUE(answers.closed_by_server);

  // A nonsense request line, an unknown HTTP version, a header line without a colon and a
  // non-numeric Content-Length each get 400 and a closed connection.
  for (std::string garbage : {std::string("NOT HTTP AT ALL\r\n\r\n"),
                              std::string("GET /mcp HTTP/9.9\r\nHost: localhost\r\n\r\n"),
                              std::string("GET /mcp HTTP/1.1\r\nBad Header\r\n\r\n"),
                              head("POST", "Content-Length: 12x\r\n\r\n")}) {
    auto reply = http_test::raw_exchange(serve_->port(), garbage, 5000ms);
    EXPECT_TRUE(reply.received.starts_with("HTTP/1.1 400 ")) << garbage << reply.received;
    EXPECT_TRUE(reply.closed_by_server) << garbage;
  }
  // The server still serves.
  EXPECT_EQ(post(initialize_body()).status, 200);
}

// The stalled connection stops mid-header, and a full initialize on another connection must still
// be answered within a second.
TEST_F(HttpLimits, AHalfSentRequestDoesNotHoldUpOthers) {
  // A client that sends part of a header and stops: others are answered meanwhile.
  test_support::RawConnection stalled(serve_->port());
  ASSERT_TRUE(stalled.send("POST /mcp HTTP/1.1\r\nHost: loc"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(post(initialize_body()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_FALSE(stalled.closed_by_server_now());  // its deadline is longer than this test waits
}

}  // namespace

namespace {

// ---- stateless requests (a protocol version claimed in `_meta`, no session) -------------------

constexpr std::string_view kRevision = "2026-07-28";
// The _meta key that carries the claimed version; with the claim only in a header and not here, a
// request is refused with -32602.
const std::string kClaimKey = "io.modelcontextprotocol/protocolVersion";

// The three _meta entries a stateless request sends; tests drop or change one at a time.
boost::json::object full_meta(std::string_view version = kRevision) {
  return {{kClaimKey, version},
          {"io.modelcontextprotocol/clientCapabilities", boost::json::object{}},
          {"io.modelcontextprotocol/clientInfo", {{"name", "e2e"}, {"version", "1"}}}};
}

// A request with `meta` as its `params._meta` beside `params`.
std::string stateless_body(boost::json::value id, std::string_view method,
                           boost::json::object params = {},
                           boost::json::object meta = full_meta()) {
  // Overwrites any _meta the caller put in params.
  params["_meta"] = std::move(meta);
  return boost::json::serialize(boost::json::object{
      {"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}});
}

// The standard headers that agree with a request.
std::vector<std::string> standard(std::string_view method, std::optional<std::string> name = {},
                                  std::string_view version = kRevision) {
  // MCP-Protocol-Version and Mcp-Method are always included, and Mcp-Name only when a name is
  // given, as tools/call needs; headers that disagree with the body get -32020 below.
  std::vector<std::string> headers{"MCP-Protocol-Version: " + std::string(version),
                                   "Mcp-Method: " + std::string(method)};
  if (name) headers.push_back("Mcp-Name: " + *name);
  return headers;
}

class StatelessHttp : public HttpTransport {
 protected:
  // Stateless answers are plain JSON with no session id. A body that does not parse gives JSON
  // null, so callers skip it or fail on .at().
  boost::json::value answer_of(const Reply& reply) {
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << reply.body;
    EXPECT_FALSE(reply.header("Mcp-Session-Id")) << reply.body;
    boost::system::error_code ec;
    auto value = boost::json::parse(reply.body, ec);
    EXPECT_FALSE(ec) << reply.body;
    return ec ? boost::json::value() : value;
  }
};

// Each case differs from a good request in one point; the status and, for errors, the JSON-RPC
// code show which check fired.
TEST_F(StatelessHttp, EachRequestIsAnsweredOnItsOwnWithTheStatusItsOutcomeEarns) {
  const boost::json::object issue_7{{"name", "get_issue"},
                                    {"arguments", {{"owner", "o"}, {"repo", "r"}, {"index", 7}}}};
  // Both helpers change a copy of meta, so full_meta() stays whole for the other cases.
  auto with = [](boost::json::object meta, std::string_view key, boost::json::value value) {
    meta[key] = std::move(value);
    return meta;
  };
  auto without = [](boost::json::object meta, std::string_view key) {
    meta.erase(key);
    return meta;
  };
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::optional<int> code;  // the error's code; nullopt: a result
  };
  // The padded and encoded Mcp-Name values must still pass. Case 27 shows the body's missing
  // capabilities are reported before the differing method header. Headers missing or disagreeing
  // with the body give -32020, unsupported versions -32022, and methods not served statelessly 404
  // with -32601.
  const std::vector<Case> cases = {
      {"discover", standard("server/discover"), stateless_body(1, "server/discover"), 200, {}},
      {"list", standard("tools/list"), stateless_body(2, "tools/list"), 200, {}},
      {"call", standard("tools/call", "get_issue"), stateless_body(3, "tools/call", issue_7), 200,
       {}},
      {"call with a name padded", standard("tools/call", "  get_issue  "),
       stateless_body(4, "tools/call", issue_7), 200, {}},
      {"call with a name encoded", standard("tools/call", "=?base64?Z2V0X2lzc3Vl?="),
       stateless_body(5, "tools/call", issue_7), 200, {}},
      {"header names in any case",
       {"mcp-protocol-version: 2026-07-28", "MCP-METHOD: tools/list"},
       stateless_body(6, "tools/list"), 200, {}},
      {"client info left out", standard("tools/list"),
       stateless_body(7, "tools/list", {}, without(full_meta(), "io.modelcontextprotocol/clientInfo")),
       200, {}},
      {"a stale session and event id are ignored",
       [] {
         // A session id and event id on a stateless POST do not make it a session request; it is
         // answered statelessly, and its string id s comes back unchanged.
         auto h = standard("tools/list");
         h.push_back("Mcp-Session-Id: 0123456789abcdef0123456789abcdef");
         h.push_back("Last-Event-ID: 0/1");
         return h;
       }(),
       stateless_body("s", "tools/list"), 200, {}},
      {"unknown tool", standard("tools/call", "nope"),
       stateless_body(8, "tools/call", {{"name", "nope"}}), 400, -32602},
      {"unsupported claim", standard("tools/list", {}, "1900-01-01"),
       stateless_body(9, "tools/list", {}, full_meta("1900-01-01")), 400, -32022},
      {"capabilities missing", standard("tools/list"),
       stateless_body(10, "tools/list", {},
                      without(full_meta(), "io.modelcontextprotocol/clientCapabilities")),
       400, -32602},
      {"capabilities missing and the method header differing: the body first",
       standard("tools/call"),
       stateless_body(27, "tools/list", {},
                      without(full_meta(), "io.modelcontextprotocol/clientCapabilities")),
       400, -32602},
      {"a claim that is no string", standard("tools/list"),
       stateless_body(28, "tools/list", {}, with(full_meta(), kClaimKey, 20260728)), 400, -32602},
      {"claim only in the header", standard("server/discover"),
       R"({"jsonrpc":"2.0","id":11,"method":"server/discover","params":{}})", 400, -32602},
      {"log level unknown", standard("tools/list"),
       stateless_body(12, "tools/list", {},
                      with(full_meta(), "io.modelcontextprotocol/logLevel", "loud")),
       400, -32602},
      {"ping is gone", standard("ping"), stateless_body(13, "ping"), 404, -32601},
      {"logging/setLevel is gone", standard("logging/setLevel"),
       stateless_body(14, "logging/setLevel", {{"level", "info"}}), 404, -32601},
      {"resources/subscribe", standard("resources/subscribe"),
       stateless_body(15, "resources/subscribe", {{"uri", "x:y"}}), 404, -32601},
      {"unknown method", standard("unknown/method"), stateless_body(16, "unknown/method"), 404,
       -32601},
      {"initialize with a claim", standard("initialize"),
       stateless_body(17, "initialize", {{"protocolVersion", "2025-11-25"}}), 404, -32601},
      {"version header differs from the claim", standard("tools/list"),
       stateless_body(18, "tools/list", {}, full_meta("v999.0.0")), 400, -32020},
      {"version header and claim both unknown", standard("tools/list", {}, "v999.0.0"),
       stateless_body(19, "tools/list", {}, full_meta("v999.0.0")), 400, -32022},
      {"method header missing", {"MCP-Protocol-Version: 2026-07-28"},
       stateless_body(20, "tools/list"), 400, -32020},
      {"method header differs", standard("tools/call"), stateless_body(21, "tools/list"), 400,
       -32020},
      {"method header in another case", standard("TOOLS/LIST"), stateless_body(22, "tools/list"),
       400, -32020},
      {"version header missing", {"Mcp-Method: tools/list"}, stateless_body(23, "tools/list"), 400,
       -32020},
      {"name header missing", standard("tools/call"), stateless_body(24, "tools/call", issue_7), 400,
       -32020},
      {"name header differs", standard("tools/call", "wrong_tool_name"),
       stateless_body(25, "tools/call", issue_7), 400, -32020},
      {"an array body", standard("tools/list"), "[" + stateless_body(26, "tools/list") + "]", 400,
       -32600},
      {"a body that is no JSON", standard("tools/list"), "{not json", 400, -32700},
  };
  for (const Case& c : cases) {
    Reply reply = post(c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    auto answer = answer_of(reply);
    // A non-JSON answer was already reported by answer_of; its body checks are skipped.
    if (!answer.is_object()) continue;
    const auto& message = answer.as_object();
    if (c.code) {
      ASSERT_TRUE(message.contains("error")) << c.name << ": " << reply.body;
      EXPECT_EQ(message.at("error").at("code"), *c.code) << c.name << ": " << reply.body;
    } else {
      ASSERT_TRUE(message.contains("result")) << c.name << ": " << reply.body;
      // Stateless results carry resultType complete; the session result checked later has none.
      EXPECT_EQ(message.at("result").at("resultType"), "complete") << c.name;
    }
    // The id comes back as sent, whenever the body had one that could be read.
    boost::system::error_code ec;
    // Only bodies that parse as objects have an id to compare, and for them the answer's id,
    // string or number, must equal the one sent.
    auto sent = boost::json::parse(c.body, ec);
    if (!ec && sent.is_object()) {
      EXPECT_EQ(message.at("id"), sent.at("id")) << c.name;
    }
  }
}

TEST_F(StatelessHttp, ResultsCarryWhatThatRevisionAsksFor) {
  auto discover = answer_of(post(stateless_body(1, "server/discover"), standard("server/discover")));
  const auto& found = discover.at("result");
  // Discovery lists only kRevision, marks itself public for caching, and gives ttlMs as an integer
  // of either kind boost::json produces.
  EXPECT_EQ(found.at("supportedVersions"), boost::json::array{"2026-07-28"});
  EXPECT_TRUE(found.at("capabilities").at("tools").is_object());
  EXPECT_EQ(found.at("cacheScope"), "public");
  EXPECT_TRUE(found.at("ttlMs").is_int64() || found.at("ttlMs").is_uint64());
  EXPECT_EQ(found.at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "ravelin");

  // The same order every time.
  std::vector<std::string> names;
  // Three list calls must give the same names in the same order.
  for (int i = 0; i < 3; ++i) {
    auto list = answer_of(post(stateless_body(i, "tools/list"), standard("tools/list")));
    std::string joined;
    for (const auto& tool : list.at("result").at("tools").as_array()) {
      joined += std::string(tool.at("name").as_string()) + " ";
    }
    names.push_back(joined);
    EXPECT_EQ(list.at("result").at("cacheScope"), "public");
  }
  // The expected string ends with a blank because each name is joined with a trailing blank.
  EXPECT_EQ(names, std::vector<std::string>(3, "get_issue get_repo list_issues whoami "));

  const boost::json::object issue{{"name", "get_issue"},
                                  {"arguments", {{"owner", "o"}, {"repo", "r"}, {"index", 7}}}};
  auto call = answer_of(post(stateless_body(3, "tools/call", issue), standard("tools/call", "get_issue")));
  EXPECT_EQ(call.at("result").at("content").at(0).at("text").as_string(),
            forge_test::read_file(kData / "get_issue.expected.txt"));

  // A forge failure and arguments that do not decode are results that say so, on a 200.
  const boost::json::object missing{{"name", "get_issue"},
                                    {"arguments", {{"owner", "o"}, {"repo", "r"}, {"index", 8}}}};
  const boost::json::object undecodable{{"name", "get_issue"}, {"arguments", boost::json::object{}}};
  // Issue 8 gets the forge's 404, and empty arguments lack the required fields. Both come back as
  // a 200 result with isError true, whereas the session transport answered issue 8 with a JSON-RPC
  // error.
  for (const auto& params : {missing, undecodable}) {
    Reply reply = post(stateless_body(4, "tools/call", params), standard("tools/call", "get_issue"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto failed = answer_of(reply);
    EXPECT_EQ(failed.at("result").at("isError"), true) << reply.body;
    EXPECT_TRUE(failed.at("result").at("content").at(0).at("text").is_string()) << reply.body;
  }

  // A subscription that can honour nothing is acknowledged and closed at once, on one stream.
  Reply listen = post(stateless_body(5, "subscriptions/listen",
                                     {{"notifications", {{"toolsListChanged", true}}}}),
                      standard("subscriptions/listen"));
  // The answer is an event stream with no event ids and two messages: the acknowledgement, which
  // names request id 5 as the subscription id, then the final result for id 5.
  EXPECT_EQ(listen.status, 200);
  EXPECT_EQ(listen.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(listen.header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(http_test::event_ids(listen.body).empty()) << listen.body;
  auto events = http_test::event_data(listen.body);
  ASSERT_EQ(events.size(), 2u) << listen.body;
  auto acknowledged = boost::json::parse(events[0]);
  EXPECT_EQ(acknowledged.at("method"), "notifications/subscriptions/acknowledged");
  EXPECT_EQ(acknowledged.at("params").at("_meta").at("io.modelcontextprotocol/subscriptionId"), 5);
  auto closed = boost::json::parse(events[1]);
  EXPECT_EQ(closed.at("id"), 5);
  EXPECT_EQ(closed.at("result").at("resultType"), "complete");

  // The error data for an unsupported claim lists what is supported and echoes what was requested.
  auto refused = answer_of(post(stateless_body("v", "tools/list", {}, full_meta("1900-01-01")),
                                standard("tools/list", {}, "1900-01-01")));
  EXPECT_EQ(refused.at("error").at("data"),
            (boost::json::object{{"supported", boost::json::array{"2026-07-28"}},
                                 {"requested", "1900-01-01"}}));
}

TEST_F(StatelessHttp, TheEndpointsOwnChecksComeFirstAndNotificationsAreAccepted) {
  const std::string body = stateless_body(1, "tools/list");
  // Adds headers after the standard stateless ones, so only the endpoint checks vary.
  auto with = [&](std::vector<std::string> headers) {
    auto all = standard("tools/list");
    all.insert(all.end(), headers.begin(), headers.end());
    return all;
  };
  struct Case {
    std::string name;
    Call call;
    long status;
  };
  const std::string mcp = serve_->url();
  const std::vector<Case> cases = {
      {"no token", {"POST", mcp, with({kAcceptBoth, kJson}), body}, 401},
      {"wrong token", {"POST", mcp, with({"Authorization: Bearer x", kAcceptBoth, kJson}), body},
       401},
      {"foreign host", {"POST", mcp, with({kAuth, kAcceptBoth, kJson, "Host: evil.example.com"}), body},
       403},
      {"loopback host and origin",
       {"POST", mcp,
        with({kAuth, kAcceptBoth, kJson, "Host: 127.0.0.1:1", "Origin: http://127.0.0.1:1"}), body},
       200},
      {"text body", {"POST", mcp, with({kAuth, kAcceptBoth, "Content-Type: text/plain"}), body}, 415},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(perform(c.call).status, c.status) << c.name;
  }
  // A notification with a claim is also stateless: 202 with an empty body and no session created.
  Reply note = post(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"_meta":{")" +
                        kClaimKey + R"(":"2026-07-28"}}})",
                    standard("notifications/whatever"));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_FALSE(note.header("Mcp-Session-Id"));

  // GET and DELETE keep their session rules, and the session revision is untouched beside it.
  EXPECT_EQ(perform({"GET", mcp, {kAuth, "Accept: text/event-stream"}}).status, 400);
  EXPECT_EQ(perform({"DELETE", mcp, {kAuth}}).status, 400);
  // Sessions still work beside stateless requests, and their results have no resultType.
  const std::string session = open_session();
  Reply list = in_session(session, request_body(2, "tools/list"));
  EXPECT_EQ(list.header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(only_message(list).at("result").as_object().contains("resultType")) << list.body;

  // A response to HEAD has no body, even when it is a refusal that has a text otherwise.
  auto head = http_test::raw_exchange(
      serve_->port(), "HEAD /mcp HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\nConnection: close\r\n\r\n",
      5000ms);
  EXPECT_TRUE(head.received.starts_with("HTTP/1.1 405 ")) << head.received;
  EXPECT_TRUE(head.received.ends_with("\r\n\r\n")) << head.received;
  // The bodiless 405 still carries its Allow header.
  EXPECT_NE(head.received.find("Allow: GET, POST, DELETE\r\n"), std::string::npos);
}

TEST_F(StatelessHttp, ConcurrentRequestsAreServedAndAClientThatLeavesCancelsItsCall) {
  auto slow = FakeResponse::json(200, forge_test::read_file(kData / "user.json"));
  slow.delay = 1500ms;
  forge_.route("GET", "/api/v1/user?", slow);
  // Uses the string id w; whoami needs no arguments.
  const std::string whoami = stateless_body("w", "tools/call", {{"name", "whoami"}});
  // The client gives up long before the forge answers.
  Reply gone = perform(Call{"POST", serve_->url(),
                            [&] {
                              auto h = standard("tools/call", "whoami");
                              h.insert(h.end(), {kAuth, kAcceptBoth, kJson});
                              return h;
                            }(),
                            whoami, {}, 300ms});
  // Status 0 is what the call reports when its 300ms limit ended it without a response.
  EXPECT_EQ(gone.status, 0);
  // The server must notice the closed connection and cancel the forge call, logging "task
  // cancelled".
  EXPECT_TRUE(serve_->wait_for_log("task cancelled", 2s)) << serve_->process().stderr_text();

  // Three at once, each on its own connection, all answered.
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because each thread runs beyond its loop iteration.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return post(stateless_body(i, "tools/list"), standard("tools/list"));
    }));
  }
  // All three must get 200, each on its own connection.
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);
}

// The forge holds the call for 5s, yet SIGTERM must end the server within 3s with status 0.
TEST_F(StatelessHttp, SigtermDoesNotWaitForACallInFlight) {
  auto slow = FakeResponse::json(200, forge_test::read_file(kData / "user.json"));
  slow.delay = 5000ms;
  forge_.route("GET", "/api/v1/user?", slow);
  auto call = std::async(std::launch::async, [&] {
    return post(stateless_body("w", "tools/call", {{"name", "whoami"}}),
                standard("tools/call", "whoami"));
  });
  // Waiting until the forge has received the request ensures the call is in flight when the signal
  // arrives.
  ASSERT_TRUE(forge_.wait_for_requests(1, 3s));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(serve_->process().pid(), SIGTERM), 0);
  const int status = serve_->process().finish(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  EXPECT_EQ(status, 0) << serve_->process().stderr_text();
  // The call got no answer, or the one that says why.
  Reply cut = call.get();
  // Either the connection ended without a response (status 0) or the server answered 503.
  EXPECT_TRUE(cut.status == 0 || cut.status == 503) << cut.status << " " << cut.body;
  // Resetting serve_ keeps TearDown from signalling and waiting on the process that has already
  // exited.
  serve_.reset();
}

}  // namespace
