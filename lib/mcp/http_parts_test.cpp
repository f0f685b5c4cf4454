// The Streamable HTTP transport's parts without I/O, as tables: the request checks, event ids,
// sessions and their streams, the shutdown token.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "mcp/http_checks.hpp"
#include "mcp/http_events.hpp"
#include "mcp/http_head.hpp"
#include "mcp/http_server.hpp"
#include "mcp/http_sessions.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/testing/fake_handler.hpp"

namespace mcp::streamable {
namespace {

using namespace std::chrono_literals;

// Every id, including both parts at the 64-bit maximum, reads back as written. Each malformed
// spelling is refused: a missing part, leading zeros, signs, blanks, a second slash, a value one
// past the maximum, or letters.
TEST(HttpEventIds, ReadBackExactlyWhatWasWrittenAndNothingElse) {
  for (EventId id : {EventId{0, 0}, EventId{3, 17}, EventId{UINT64_MAX, UINT64_MAX}}) {
    EXPECT_EQ(parse_event_id(format_event_id(id)), id) << format_event_id(id);
  }
  EXPECT_EQ(format_event_id({12, 3}), "12/3");
  for (std::string_view bad : {"", "1", "1/", "/1", "01/2", "1/02", "+1/2", "-1/2", "1/2x",
                               " 1/2", "1/2 ", "1//2", "18446744073709551616/0", "a/b"}) {
    EXPECT_FALSE(parse_event_id(bad)) << bad;
  }
  // The retry field carries kReconnectDelay in milliseconds, and the priming event's data line is
  // empty.
  EXPECT_EQ(priming_event({2, 0}), "id: 2/0\nretry: 3000\ndata: \n\n");
  EXPECT_EQ(message_event({2, 1}, "{}"), "event: message\nid: 2/1\ndata: {}\n\n");
}

// Streams of different sizes, some running or listened to: the budget decides
// exactly which of them stay: the newest droppable ones that fit, whatever lies between.
TEST(HttpSessions, TrimKeepsTheNewestFinishedUnlistenedStreamsThatFitTheBudget) {
  // Stream i carries one message of 10*(i+1) bytes, so every stream has a different size and the
  // budgets below can single streams out.
  boost::asio::io_context io;
  Session session("s", std::make_shared<testing::FakeHandler>(), io.get_executor(), {}, {});
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 6; ++i) {
    streams.push_back(session.open_stream());
    streams.back()->push_message(std::string(10 * (i + 1), 'x'));
  }
  const int listener = 0;
  for (int i : {0, 1, 2, 4, 5}) streams[i]->finish();  // 3 still running
  streams[4]->attach(&listener, [] {}, 0);             // 4 listened to
  auto size = [&](int i) { return streams[i]->retained_bytes(); };
  // Only finished streams without a listener count as droppable: 3 still runs and 4 is listened
  // to.
  EXPECT_EQ(session.droppable_bytes(), size(0) + size(1) + size(2) + size(5));

  auto kept = [&] {
    std::string which;
    for (int i = 0; i < 6; ++i) which += session.find_stream(i) ? '1' : '0';
    return which;
  };
  // A budget equal to the droppable total drops nothing; trim keeps the newest droppable streams
  // whose sizes together fit.
  session.trim(size(0) + size(1) + size(2) + size(5));  // all fit: nothing goes
  EXPECT_EQ(kept(), "111111");
  // With the budget short of size(0), the oldest droppable stream goes and the newer ones stay.
  session.trim(size(1) + size(2) + size(5));  // one byte short for 0
  EXPECT_EQ(kept(), "011111");
  // Counting from the newest, 5 fits and 2 then no longer does, so 2 goes, and 1, older still,
  // goes with it; 3 and 4 stay whatever the budget.
  session.trim(size(2) + size(5) - 1);  // 2 no longer fits beside 5; running and listened stay
  EXPECT_EQ(kept(), "000111");
  EXPECT_EQ(session.droppable_bytes(), size(5));

  streams[4]->detach(&listener);  // droppable now, and newer than 3
  streams[3]->finish();
  EXPECT_EQ(session.droppable_bytes(), size(3) + size(4) + size(5));
  // Now 4 and 5 fill the budget exactly, so 3, the oldest droppable stream, is dropped.
  session.trim(size(4) + size(5));
  EXPECT_EQ(kept(), "000011");
  // drop_stream removes a stream by number, and the droppable total shrinks with it.
  session.drop_stream(5);
  EXPECT_EQ(session.droppable_bytes(), size(4));
  // A zero budget drops every droppable stream; here that is all of them, since none runs or is
  // listened to any more.
  session.trim(0);
  EXPECT_EQ(kept(), "000000");
  EXPECT_EQ(session.droppable_bytes(), 0u);
}

TEST(HttpChecks, HostHeader) {
  struct Case {
    std::optional<std::string_view> host;
    std::string_view target;
    std::optional<Refusal> expected;
  };
  const Refusal forbidden{403, "Forbidden: Host header is not allowed"};
  const Refusal invalid{400, "Bad Request: Invalid Host header"};
  // An empty port after the colon is accepted, an IPv4-mapped loopback address is refused, and a
  // bare IPv6 address without brackets is malformed.
  const std::vector<Case> cases = {
      {"localhost", "/mcp", std::nullopt},
      {"localhost:1234", "/mcp", std::nullopt},
      {"LocalHost:80", "/mcp", std::nullopt},
      {"127.0.0.1:8080", "/mcp", std::nullopt},
      {"[::1]:8080", "/mcp", std::nullopt},
      {"[::1]", "/mcp", std::nullopt},
      {"localhost:", "/mcp", std::nullopt},
      {"example.com", "/mcp", forbidden},
      {"localhost.example.com", "/mcp", forbidden},
      {"127.0.0.2", "/mcp", forbidden},
      {"[::2]:80", "/mcp", forbidden},
      {"::1", "/mcp", invalid},
      {"a b", "/mcp", invalid},
      {"", "/mcp", invalid},
      {"localhost:80x", "/mcp", invalid},
      {"user@localhost", "/mcp", invalid},
      {"[::1", "/mcp", invalid},
      {"[:]", "/mcp", invalid},
      {"[:::1]", "/mcp", invalid},
      {"[1:2:3:4:5:6:7:8:9]", "/mcp", invalid},
      {"[::ffff:127.0.0.1]", "/mcp", forbidden},
      {"local\x7Fhost", "/mcp", Refusal{400, "Bad Request: Invalid Host header encoding"}},
      {"l\xC3\xA9", "/mcp", Refusal{400, "Bad Request: Invalid Host header encoding"}},
      {std::nullopt, "/mcp", Refusal{400, "Bad Request: missing Host header"}},
      {std::nullopt, "http://localhost:9/mcp", std::nullopt},
      {std::nullopt, "http://evil.test/mcp", forbidden},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_host(c.host, c.target), c.expected) << c.host.value_or("(none)") << " "
                                                        << c.target;
  }
}

// Only the listed revisions pass, compared exactly: a trailing blank makes the value unsupported
// and is echoed in the refusal, while an absent header passes.
TEST(HttpChecks, ProtocolVersionHeader) {
  for (std::string_view known : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    EXPECT_EQ(check_protocol_version(known), std::nullopt) << known;
  }
  EXPECT_EQ(check_protocol_version(std::nullopt), std::nullopt);
  EXPECT_EQ(check_protocol_version("2025-11-25 "),
            (Refusal{400, "Bad Request: Unsupported MCP-Protocol-Version: 2025-11-25 "}));
  // A control byte in the value gets a separate encoding refusal.
  EXPECT_EQ(check_protocol_version("v\x01"),
            (Refusal{400, "Bad Request: Invalid MCP-Protocol-Version header encoding"}));
}

TEST(HttpChecks, Routing) {
  struct Case {
    std::string_view target;
    bool mcp;
  };
  // The path must equal the mount or continue it after a slash. A query is ignored, an
  // absolute-form target is judged by its path, and "*" or an authority without a path never
  // matches.
  for (const Case& c : std::vector<Case>{{"/mcp", true},
                                         {"/mcp/", true},
                                         {"/mcp/deeper/still", true},
                                         {"/mcp?x=1", true},
                                         {"http://localhost/mcp", true},
                                         {"/mcpx", false},
                                         {"/", false},
                                         {"/other/mcp", false},
                                         {"*", false},
                                         {"http://localhost", false}}) {
    EXPECT_EQ(under_mount(target_path(c.target), "/mcp"), c.mcp) << c.target;
  }
}

// A request counts as stateless by header only when it names no session and its version value,
// blanks trimmed, is not one the sessions serve; any other value qualifies, however odd.
TEST(HttpChecks, StatelessByHeaderOnlyWithoutASessionAndWithARevisionSessionsDoNotServe) {
  struct Case {
    std::optional<std::string_view> header;
    bool session;
    bool stateless;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, false, false},
                                         {"2026-07-28", false, true},
                                         {"v999.0.0", false, true},
                                         {"2026-07-28", true, false},
                                         {"2025-11-25", false, false},
                                         {" 2025-06-18\t", false, false},
                                         {"2024-11-05", true, false}}) {
    EXPECT_EQ(stateless_by_header(c.header, c.session), c.stateless)
        << c.header.value_or("(none)") << " session " << c.session;
  }
}

// Blanks around the value are trimmed, and only a value wrapped in the exact lower-case =?base64?
// and ?= markers is decoded. Without the closing marker the value stays literal, while broken
// base64 inside complete markers gives nullopt, as does a raw non-ASCII value.
TEST(HttpChecks, NameHeaderIsTrimmedAndDecodedFromItsBase64Form) {
  struct Case {
    std::string_view sent;
    std::optional<std::string> name;
  };
  // Decoding happens once, so a decoded value that itself looks encoded is returned as it is, and
  // empty base64 between the markers gives an empty name.
  const std::vector<Case> cases = {
      {"whoami", "whoami"},
      {"  whoami\t", "whoami"},
      {"=?base64?d2hvYW1p?=", "whoami"},
      {" =?base64?d2hvYW1p?= ", "whoami"},
      {"=?base64?IHBhZGRlZCA=?=", " padded "},
      {"=?base64?SGVsbG8sIOS4lueVjA==?=", "Hello, \xE4\xB8\x96\xE7\x95\x8C"},
      {"=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?=", "=?base64?literal?="},
      {"=?base64?" "?=", ""},
      {"=?BASE64?d2hvYW1p?=", "=?BASE64?d2hvYW1p?="},  // the markers are lower case only
      {"=?base64?d2hvYW1p", "=?base64?d2hvYW1p"},
      {"=?base64?d2hvYW1?=", std::nullopt},    // not a multiple of four
      {"=?base64?d2hv YW1p?=", std::nullopt},  // a blank inside
      {"=?base64?QR==?=", std::nullopt},       // stray bits after the last byte
      {"=?base64?Q===?=", std::nullopt},
      {"=?base64?d2h=YW1p?=", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_name_header(c.sent), c.name) << c.sent;
}

// The checks run in a fixed order: a version header that differs from the body's claim, then a
// differing method, then a claimed version not in kSupported, then missing headers, and then the
// Mcp-Name checks.
TEST(HttpChecks, StandardHeadersOfAStatelessRequestInTheirOrder) {
  constexpr std::string_view kSupported[] = {"2026-07-28"};
  const boost::json::value call = boost::json::parse(R"({"name":"whoami","arguments":{}})");
  const boost::json::value nameless = boost::json::parse(R"({"arguments":{}})");
  const boost::json::value read = boost::json::parse(R"({"uri":"file:///a b"})");
  const std::string_view v = "2026-07-28";
  auto differs = [](std::string_view header, std::string_view sent, std::string_view body) {
    return RpcRefusal{400,
                      {kHeaderMismatch, "Header mismatch: " + std::string(header) + " header value '" +
                                            std::string(sent) + "' does not match body value '" +
                                            std::string(body) + "'"}};
  };
  auto missing = [](std::string_view header) {
    return RpcRefusal{400,
                      {kHeaderMismatch, "Header mismatch: missing required header " + std::string(header)}};
  };
  const RpcRefusal unsupported{
      400, {kUnsupportedProtocolVersion, "Unsupported protocol version",
            boost::json::object{{"supported", boost::json::array{"2026-07-28"}},
                                {"requested", "v999.0.0"}}}};
  const RpcRefusal bad_name{400, {kHeaderMismatch, "Header mismatch: Mcp-Name header value is not valid"}};
  struct Case {
    std::string_view what;
    StandardHeaders headers;
    std::string_view claim;
    std::string_view method;
    const boost::json::value* params;
    std::optional<RpcRefusal> expected;
  };
  // Values are compared with blanks trimmed but case kept. resources/read mirrors the params' uri
  // where tools/call and prompts/get mirror the name, and params without a name need no Mcp-Name
  // but make a sent one differ from an empty value.
  const std::vector<Case> cases = {
      {"agree", {v, "tools/list", {}}, v, "tools/list", nullptr, std::nullopt},
      {"blanks around", {" 2026-07-28\t", "\ttools/list ", {}}, v, "tools/list", nullptr,
       std::nullopt},
      {"call", {v, "tools/call", "whoami"}, v, "tools/call", &call, std::nullopt},
      {"call, name padded", {v, "tools/call", "  whoami  "}, v, "tools/call", &call, std::nullopt},
      {"call, name encoded", {v, "tools/call", "=?base64?d2hvYW1p?="}, v, "tools/call", &call,
       std::nullopt},
      {"name ignored where no name is mirrored", {v, "tools/list", "=?base64?!?="}, v, "tools/list",
       nullptr, std::nullopt},
      {"read mirrors the uri", {v, "resources/read", "=?base64?ZmlsZTovLy9hIGI=?="}, v,
       "resources/read", &read, std::nullopt},
      {"nothing to mirror", {v, "tools/call", {}}, v, "tools/call", &nameless, std::nullopt},
      {"version differs", {v, "tools/list", {}}, "v999.0.0", "tools/list", nullptr,
       differs("MCP-Protocol-Version", v, "v999.0.0")},
      {"version differs before method", {"2025-11-25", "x", {}}, v, "tools/list", nullptr,
       differs("MCP-Protocol-Version", "2025-11-25", v)},
      {"method differs before the unsupported claim", {"v999.0.0", "tools/lis", {}}, "v999.0.0",
       "tools/list", nullptr, differs("Mcp-Method", "tools/lis", "tools/list")},
      {"unsupported claim", {"v999.0.0", "tools/list", {}}, "v999.0.0", "tools/list", nullptr,
       unsupported},
      {"unsupported claim before missing headers", {{}, {}, {}}, "v999.0.0", "tools/list", nullptr,
       unsupported},
      {"method case differs", {v, "TOOLS/LIST", {}}, v, "tools/list", nullptr,
       differs("Mcp-Method", "TOOLS/LIST", "tools/list")},
      {"version missing", {{}, "tools/list", {}}, v, "tools/list", nullptr,
       missing("MCP-Protocol-Version")},
      {"method missing", {v, {}, {}}, v, "tools/list", nullptr, missing("Mcp-Method")},
      {"name missing", {v, "tools/call", {}}, v, "tools/call", &call, missing("Mcp-Name")},
      {"name differs", {v, "tools/call", "wrong_tool_name"}, v, "tools/call", &call,
       differs("Mcp-Name", "wrong_tool_name", "whoami")},
      {"name without one in the body", {v, "tools/call", "whoami"}, v, "tools/call", &nameless,
       differs("Mcp-Name", "whoami", "")},
      {"name encoding broken", {v, "tools/call", "=?base64?d2hvYW1?="}, v, "tools/call", &call,
       bad_name},
      {"prompt names mirror too", {v, "prompts/get", {}}, v, "prompts/get", &call,
       missing("Mcp-Name")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_standard_headers(c.headers, c.claim, c.method, c.params, kSupported),
              c.expected)
        << c.what;
  }
}

TEST(HttpChecks, StatelessAnswersHaveTheStatusTheirErrorEarns) {
  struct Case {
    int code;
    int status;
  };
  // -32601 maps to 404; -32700, -32600, -32602 and the codes -32020 to -32022 map to 400; every
  // other code listed, -32603 included, maps to 200.
  for (Case c : std::vector<Case>{{-32601, 404},
                                  {-32700, 400},
                                  {-32600, 400},
                                  {-32602, 400},
                                  {-32020, 400},
                                  {-32021, 400},
                                  {-32022, 400},
                                  {-32603, 200},
                                  {-32000, 200},
                                  {0, 200}}) {
    EXPECT_EQ(status_for_error(c.code), c.status) << c.code;
  }
}

// A callback forgotten before the token fires is released at once and never runs; the rest run
// once, however often the token fires.
TEST(HttpShutdownToken, ForgottenCallbacksAreReleasedAndNeverRun) {
  ShutdownToken token;
  auto held = std::make_shared<int>(0);
  int ran = 0;
  const auto forgotten = token.on_fire([held, &ran] { ran += 100; });
  token.on_fire([&ran] { ++ran; });
  // The token holds its own copy of each callback, so held's count is 2, and forgetting the
  // callback drops that copy at once.
  EXPECT_EQ(held.use_count(), 2);
  token.forget(forgotten);
  EXPECT_EQ(held.use_count(), 1);
  token.fire();
  // Firing twice runs the one remaining callback only once.
  token.fire();
  EXPECT_EQ(ran, 1);
  // A callback registered after the token fired runs immediately, and on_fire returns 0.
  EXPECT_EQ(token.on_fire([&ran] { ++ran; }), 0u);  // after firing: at once
  EXPECT_EQ(ran, 2);
}

// Header values are echoed into JSON error bodies: bytes that are not UTF-8, raw or from the
// base64 form of `Mcp-Name`, come back replaced, and the body stays JSON.
TEST(HttpChecks, HeaderValuesEchoedIntoErrorsAreValidUtf8) {
  constexpr std::string_view kSupported[] = {"2026-07-28"};
  const boost::json::value call = boost::json::parse(R"({"name":"whoami"})");
  struct Case {
    StandardHeaders headers;
    std::string_view echoed;  // how the header value reads in the message
  };
  // Bad bytes come back as the replacement character wherever they appear, including in a decoded
  // Mcp-Name, while a valid multi-byte character is echoed unchanged.
  const std::vector<Case> cases = {
      {{"2026-07-28\xFF", "tools/call", "whoami"}, "2026-07-28\xEF\xBF\xBD"},
      {{"2026-07-28", "tools/\xC3", "whoami"}, "tools/\xEF\xBF\xBD"},
      {{"2026-07-28", "tools/call", "=?base64?/w==?="}, "\xEF\xBF\xBD"},  // decodes to 0xFF
      {{"2026-07-28", "tools/call", "=?base64?wqk=?="}, "\xC2\xA9"},      // a valid one stays
  };
  for (const Case& c : cases) {
    auto refused = check_standard_headers(c.headers, "2026-07-28", "tools/call", &call, kSupported);
    ASSERT_TRUE(refused) << c.echoed;
    EXPECT_EQ(refused->error.code, kHeaderMismatch);
    EXPECT_TRUE(base::unicode::is_valid_utf8(refused->error.message)) << refused->error.message;
    EXPECT_NE(refused->error.message.find("'" + std::string(c.echoed) + "'"), std::string::npos)
        << refused->error.message;
    // The refusal is also rendered by error_message, as a body would be, and the result must parse
    // as JSON.
    const std::string body = error_message(nullptr, refused->error);
    boost::system::error_code ec;
    (void)boost::json::parse(body, ec);
    EXPECT_FALSE(ec) << body;
  }
}

// A running stream is read by one client at a time: a second resumption is refused while the
// first reader is still connected, and takes over once it is gone. A finished stream is taken
// over at once (nothing more will be written to the first reader).
TEST(HttpSessions, ARunningStreamHasOneReaderWhileThatReaderIsConnected) {
  // Stream 0 holds one message; the first reader attaches with a predicate that reports whether it
  // is still connected.
  auto stream = std::make_shared<Stream>(0);
  stream->push_message("{}");
  bool first_connected = true;
  const int first = 0;
  const int second = 0;
  ASSERT_TRUE(stream->attach(&first, [] {}, 0, [&] { return first_connected; }));
  // While first_connected is true, a second reader is refused whether it resumes from position 0
  // or 1.
  EXPECT_FALSE(stream->attach(&second, [] {}, 0, [] { return true; }));
  EXPECT_FALSE(stream->attach(&second, [] {}, 1, [] { return true; }));
  // The first reader still gets the message after the refused attempts.
  EXPECT_TRUE(stream->take(&first, 0, false).text.size() > 0);  // the first still reads
  first_connected = false;
  EXPECT_TRUE(stream->attach(&second, [] {}, 0, [] { return true; }));
  // Once the first reader reports itself gone, the second takes over, and the first's next take
  // reports the end.
  EXPECT_TRUE(stream->take(&first, 0, false).end);  // replaced

  auto finished = std::make_shared<Stream>(1);
  finished->finish();
  // A finished stream lets the second reader take over at once, even though the first still
  // reports itself connected.
  ASSERT_TRUE(finished->attach(&first, [] {}, 0, [] { return true; }));
  EXPECT_TRUE(finished->attach(&second, [] {}, 0, [] { return true; }));
}

// A session expires once it was last used `idle` ago and none of its streams is running or
// listened to; the same rule decides which sessions may be evicted at the cap.
TEST(HttpSessions, ExpiryByLastUseAndStreamState) {
  using std::chrono::milliseconds;
  boost::asio::io_context io;
  enum class Streams { kNone, kFinished, kRunning, kListened };
  struct Case {
    Streams streams;
    milliseconds since_use;
    bool expired;
  };
  // Expiry starts at exactly idle: 999 ms after last use is not expired and 1000 ms is; a running
  // or listened stream keeps the session even at 5000 ms.
  const milliseconds idle{1000};
  const std::vector<Case> cases = {
      {Streams::kNone, milliseconds(999), false},     {Streams::kNone, milliseconds(1000), true},
      {Streams::kFinished, milliseconds(999), false}, {Streams::kFinished, milliseconds(1000), true},
      {Streams::kRunning, milliseconds(5000), false}, {Streams::kListened, milliseconds(5000), false},
  };
  const int listener = 0;
  for (const Case& c : cases) {
    Session session("s", std::make_shared<testing::FakeHandler>(), io.get_executor(), {}, {});
    if (c.streams != Streams::kNone) {
      auto stream = session.open_stream();
      if (c.streams != Streams::kRunning) stream->finish();
      if (c.streams == Streams::kListened) stream->attach(&listener, [] {}, 0);
    }
    // Times are counted from a fixed point rather than the clock, so since_use is exact.
    const auto used = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    session.touch(used);
    EXPECT_EQ(session.expired(used + c.since_use, idle), c.expired)
        << static_cast<int>(c.streams) << " " << c.since_use.count();
    // Each session is closed before the next case builds its own.
    session.close();
  }
}

// An answer's bytes formed directly are those of the message built and written whole; what the
// direct form declines is left to the message writer.
TEST(HttpAnswers, PlainFormIsTheWrittenMessageByteForByte) {
  namespace bhttp = boost::beast::http;
  // The reference is a Beast message with the same status, body, fields and keep-alive, prepared
  // so Beast adds Content-Length, and written whole to a string.
  const auto written = [](unsigned version, const Response& answer, bool keep) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(answer.status), version};
    if (!answer.text.empty()) {
      message.set(bhttp::field::content_type, answer.content_type);
      message.body() = answer.text;
    }
    for (const auto& [name, value] : answer.headers) message.set(name, value);
    message.keep_alive(keep);
    message.prepare_payload();
    std::ostringstream out;
    out << message;
    return out.str();
  };
  struct Case {
    std::string_view name;
    unsigned version;
    Response answer;
    bool keep;
  };
  // The cases cover both versions, keep and close, bodiless answers, repeated field names, a field
  // that replaces the body's Content-Type, and a status Beast has no reason phrase for.
  const Case formed[] = {
      {"json answer", 11, {200, R"({"jsonrpc":"2.0"})", {}, "application/json"}, true},
      {"closing", 11, {400, "Bad Request: malformed HTTP request"}, false},
      {"HTTP/1.0 kept alive", 10, {200, "x", {}, "application/json"}, true},
      {"HTTP/1.0 closing", 10, {413, "Payload Too Large"}, false},
      {"challenge, no body", 11, {401, {}, {{"WWW-Authenticate", "Bearer"}}}, true},
      {"accepted, no body", 11, {202, {}}, true},
      {"no content", 11, {204, {}}, true},
      {"not found", 11, {404, {}}, false},
      {"event stream",
       11,
       {200, "event: message\n\n", {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}},
        "text/event-stream"},
       true},
      {"blanks trimmed, a later field of a name replaces the earlier",
       11,
       {405, "no", {{"Allow", " GET, POST\t "}, {"X-A", "1"}, {"allow", "DELETE"}}},
       true},
      {"a field named as the body's type replaces it", 11, {200, "x", {{"content-type", "a/b"}}}, true},
      {"a status without a phrase", 11, {599, "?"}, true},
  };
  for (const Case& c : formed) {
    const std::optional<std::string> plain = plain_answer(c.version, c.answer, c.keep);
    ASSERT_TRUE(plain) << c.name;
    EXPECT_EQ(*plain, written(c.version, c.answer, c.keep)) << c.name;
  }
  // Each of these is left to the message writer: a body with 204 or 304, or a Connection,
  // Content-Length or Transfer-Encoding field of the answer's own.
  const Case declined[] = {
      {"a body where none is allowed", 11, {204, "x"}, true},
      {"not modified with a body", 11, {304, "x"}, true},
      {"the connection's own field", 11, {200, "x", {{"Connection", "upgrade"}}}, true},
      {"a length of its own", 11, {200, "x", {{"content-length", "1"}}}, true},
      {"a transfer coding", 11, {200, "x", {{"Transfer-Encoding", "chunked"}}}, true},
  };
  for (const Case& c : declined) EXPECT_FALSE(plain_answer(c.version, c.answer, c.keep)) << c.name;
}

TEST(HttpAnswers, StreamHeadIsTheWrittenHeadByteForByte) {
  namespace bhttp = boost::beast::http;
  // As the message writer forms an event stream's head.
  const auto written = [](unsigned version, const Response& head, bool keep) {
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(head.status), version};
    message.set(bhttp::field::content_type, head.content_type);
    for (const auto& [name, value] : head.headers) message.set(name, value);
    // An HTTP/1.0 stream is ended by closing, so it is never kept alive whatever keep says; an
    // HTTP/1.1 stream is chunked.
    if (version < 11) {
      message.keep_alive(false);
    } else {
      message.keep_alive(keep);
      message.chunked(true);
    }
    std::ostringstream out;
    // Only the head is written, as for a body that follows later.
    out << message.base();
    return out.str();
  };
  struct Case {
    std::string_view name;
    unsigned version;
    Response head;
    bool keep;
  };
  const Response stream{200, {}, {{"Cache-Control", "no-cache"}}, "text/event-stream"};
  Response with_session = stream;
  // The blanks around the session id show that stream_head trims values the same way the reference
  // message does.
  with_session.headers.emplace_back("Mcp-Session-Id", " 0123abcd ");
  const Case formed[] = {
      {"kept alive", 11, stream, true},
      {"closing", 11, stream, false},
      {"with a session", 11, with_session, true},
      {"HTTP/1.0, ended by the close", 10, stream, false},
      {"a field named as the type replaces it", 11, {200, {}, {{"content-type", "a/b"}}}, true},
  };
  for (const Case& c : formed) {
    const std::optional<std::string> head = stream_head(c.version, c.head, c.keep);
    ASSERT_TRUE(head) << c.name;
    EXPECT_EQ(*head, written(c.version, c.head, c.keep)) << c.name;
  }
  // A field that bears on framing is declined for a stream head too.
  EXPECT_FALSE(stream_head(11, {200, {}, {{"Transfer-Encoding", "gzip"}}}, true));
  EXPECT_FALSE(stream_head(11, {200, {}, {{"Connection", "upgrade"}}}, true));
}

}  // namespace
}  // namespace mcp::streamable
