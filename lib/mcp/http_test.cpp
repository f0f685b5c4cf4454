// The Streamable HTTP transport in process: a server on a loopback port with shortened limits,
// driven by raw HTTP bytes, for the limits that take time (deadlines, expiry, keep-alive), many
// sessions or connections to reach, and for the front door's boundaries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <future>
#include <thread>

#include "mcp/http_checks.hpp"
#include "mcp/http_events.hpp"
#include "mcp/http_service.hpp"
#include "mcp/http_sessions.hpp"
#include "mcp/testing/fake_handler.hpp"
#include "support/raw_http.hpp"

namespace mcp::streamable {
namespace {

using namespace std::chrono_literals;
using test_support::raw_exchange;
using test_support::RawConnection;

// A server on 127.0.0.1 with the fake tools, run on a thread of its own.
class InProcess : public ::testing::Test {
 protected:
  void start(Limits limits) {
    Options options;
    options.session_factory = [] { return std::make_shared<testing::FakeHandler>(); };
    options.shutdown = shutdown_;
    options.limits = limits;
    auto bound = Server::bind(io_.get_executor(), "127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = std::move(*bound);
    port_ = server_->local_port();
    done_ = boost::asio::co_spawn(io_, server_->run(), boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    shutdown_.fire();
    if (thread_.joinable()) {
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
      io_.stop();
      thread_.join();
    }
  }

  std::string request(std::string_view method, std::string_view extra = {},
                      std::string_view body = {}) {
    std::string text = std::string(method) +
                       " /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: application/json, "
                       "text/event-stream\r\nContent-Type: application/json\r\n" +
                       std::string(extra);
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + std::string(body);
  }

  std::string exchange(const std::string& bytes, std::chrono::milliseconds timeout = 3s) {
    return raw_exchange(port_, bytes, timeout).received;
  }

  // A new session's id, or "" with the answer in `why`.
  std::string initialize(std::string* why = nullptr) {
    std::string answer = exchange(request(
        "POST", {},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"));
    auto at = answer.find("Mcp-Session-Id: ");
    if (at == std::string::npos) {
      if (why) *why = answer;
      return {};
    }
    return answer.substr(at + 16, 32);
  }

  std::string list_tools(const std::string& session) {
    return exchange(request("POST", "Mcp-Session-Id: " + session + "\r\n",
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  }

  boost::asio::io_context io_;
  ShutdownToken shutdown_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::future<base::Result<void>> done_;
  std::thread thread_;
};

TEST_F(InProcess, HalfSentHeadersAndIdleConnectionsAreClosedAtTheirDeadlines) {
  Limits limits;
  limits.header_timeout = 300ms;
  limits.idle_timeout = 600ms;
  start(limits);
  // A header that never ends: 408 once the header deadline passes.
  auto stalled = raw_exchange(port_, "POST /mcp HTTP/1.1\r\nHost: local", 3s);
  EXPECT_TRUE(stalled.received.starts_with("HTTP/1.1 408 Request Timeout\r\n"))
      << stalled.received;
  EXPECT_TRUE(stalled.closed_by_server);
  EXPECT_GE(stalled.elapsed, 300ms);
  EXPECT_LT(stalled.elapsed, 1500ms);
  // A connection that opens and sends nothing is closed at the header deadline too.
  auto silent = raw_exchange(port_, "", 3s);
  EXPECT_TRUE(silent.closed_by_server);
  EXPECT_EQ(silent.received, "");
  EXPECT_GE(silent.elapsed, 300ms);
  // A kept-alive connection waits for the idle deadline after its answer, not the header one.
  auto kept = raw_exchange(port_, "DELETE /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n", 3s);
  EXPECT_TRUE(kept.received.starts_with("HTTP/1.1 400 ")) << kept.received;
  EXPECT_TRUE(kept.closed_by_server);
  EXPECT_GE(kept.elapsed, 600ms);
  EXPECT_LT(kept.elapsed, 2000ms);
}

TEST_F(InProcess, SessionsBeyondTheCapAreRefusedUntilOneEnds) {
  Limits limits;
  limits.max_sessions = 2;
  start(limits);
  const std::string a = initialize();
  const std::string b = initialize();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::string why;
  EXPECT_EQ(initialize(&why), "");
  EXPECT_TRUE(why.starts_with("HTTP/1.1 503 ")) << why;
  EXPECT_NE(why.find("Service Unavailable: too many sessions"), std::string::npos);
  EXPECT_EQ(server_->session_count(), 2u);
  EXPECT_TRUE(exchange(request("DELETE", "Mcp-Session-Id: " + a + "\r\n"))
                  .starts_with("HTTP/1.1 202 "));
  EXPECT_FALSE(initialize().empty());
}

TEST_F(InProcess, IdleSessionsExpireButOnesInUseDoNot) {
  Limits limits;
  limits.session_idle_timeout = 300ms;
  limits.keep_alive = 100ms;
  start(limits);
  const std::string idle = initialize();
  const std::string watched = initialize();
  // An open stream is use: its session must outlive the idle time. The stream's keep-alive
  // comments are the clock: eight of them (800 ms) outlast the idle time and the sweep after it
  // (151 ms) with room to spare.
  RawConnection stream(port_);
  ASSERT_TRUE(stream.send("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                          "Mcp-Session-Id: " + watched + "\r\n\r\n"));
  constexpr std::string_view kComment = ": keep-alive\n\n";
  std::string received;
  auto comments = [&] {
    std::size_t count = 0;
    for (auto at = received.find(kComment); at != std::string::npos;
         at = received.find(kComment, at + 1)) {
      ++count;
    }
    return count;
  };
  while (comments() < 8) {
    auto part = stream.read(3s, kComment);
    received += part.received;
    ASSERT_FALSE(part.closed_by_server || part.received.empty()) << received;
  }
  EXPECT_TRUE(list_tools(idle).starts_with("HTTP/1.1 404 ")) << list_tools(idle);
  EXPECT_TRUE(list_tools(watched).starts_with("HTTP/1.1 200 ")) << list_tools(watched);
}

TEST_F(InProcess, ShutdownEndsOpenStreamsAndTheServer) {
  start(Limits{});
  const std::string session = initialize();
  RawConnection stream(port_);
  ASSERT_TRUE(stream.send("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                          "Mcp-Session-Id: " + session + "\r\n\r\n"));
  // Open once its priming event arrived.
  auto opened = stream.read(3s, "data: \n\n");
  ASSERT_TRUE(opened.received.starts_with("HTTP/1.1 200 ")) << opened.received;
  const auto fired = std::chrono::steady_clock::now();
  shutdown_.fire();
  auto ended = stream.read(3s);
  ended.received = opened.received + ended.received;
  ended.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - fired);
  EXPECT_TRUE(ended.closed_by_server);
  EXPECT_TRUE(ended.received.ends_with("0\r\n\r\n")) << ended.received;  // the last chunk
  EXPECT_LT(ended.elapsed, 1500ms);
  EXPECT_EQ(done_.wait_for(2s), std::future_status::ready);
}

TEST_F(InProcess, ReplayKeepsTheNewestFinishedStreamsWithinItsBudget) {
  Limits limits;
  limits.replay_bytes = 1500;  // room for a few small answers
  start(limits);
  const std::string session = initialize();
  std::vector<std::string> last_ids;
  for (int i = 0; i < 12; ++i) {
    std::string answer = list_tools(session);
    auto at = answer.rfind("id: ");
    last_ids.push_back(answer.substr(at + 4, answer.find('\n', at) - at - 4));
  }
  auto resume = [&](const std::string& id) {
    return exchange("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                    "Mcp-Session-Id: " + session + "\r\nLast-Event-Id: " + id +
                        "\r\nConnection: close\r\n\r\n",
                    300ms);
  };
  EXPECT_TRUE(resume(last_ids.back()).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(resume(last_ids.front()).starts_with("HTTP/1.1 400 ")) << resume(last_ids.front());
}

// Every byte after the header counts against the body limit as it arrives: a chunk-size line
// that never ends (an endless extension or endless leading zeros) and an endless trailer section
// are refused at the limit, not buffered; a chunked body of exactly the limit on the wire passes.
TEST_F(InProcess, EveryByteOfAChunkedBodyCountsAgainstTheBodyLimit) {
  Limits limits;
  limits.max_body_bytes = 1000;
  start(limits);
  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  // A chunked initialize whose framing makes `wire` bytes in all: one chunk of padded JSON.
  auto chunked = [&](std::size_t wire) {
    const std::size_t data = wire - (3 + 2 + 2 + 5);  // size line, CRLF, last chunk
    std::string json = initialize + std::string(data - initialize.size(), ' ');
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", json.size(), json);
  };
  struct Case {
    std::string what;
    std::string body;
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {"an endless chunk extension", "1;" + std::string(5000, 'x'), "HTTP/1.1 413 "},
      {"endless leading zeros", std::string(5000, '0'), "HTTP/1.1 413 "},
      {"an endless trailer section", "0\r\nX-Trailer: " + std::string(5000, 'x'), "HTTP/1.1 413 "},
      {"many small chunks", [] {
         std::string many;
         for (int i = 0; i < 400; ++i) many += "1\r\n \r\n";
         return many;
       }(), "HTTP/1.1 413 "},
      {"exactly the limit", chunked(1000), "HTTP/1.1 200 "},
      {"one byte past it", chunked(1001), "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    auto answer = raw_exchange(port_, head + c.body, 3s);
    EXPECT_TRUE(answer.received.starts_with(c.status)) << c.what << "\n" << answer.received;
    if (c.status == "HTTP/1.1 413 ") {
      EXPECT_TRUE(answer.closed_by_server) << c.what;
    }
  }
}

// What the message framing forbids is refused before anything else: a second Host field (400),
// a transfer coding this server cannot decode (501). Chunked alone, in any case, passes.
TEST_F(InProcess, RequestsWhoseFramingIsAmbiguousAreRefused) {
  start(Limits{});
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  const std::string common =
      "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string_view status;
  };
  const std::vector<Case> cases = {
      {"two Host fields",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\nHost: evil.test\r\n" + common +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       "HTTP/1.1 400 "},
      {"gzip before chunked",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + common +
           "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk,
       "HTTP/1.1 501 "},
      {"gzip alone", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + common +
                         "Transfer-Encoding: gzip\r\n\r\n" + body,
       "HTTP/1.1 501 "},
      {"chunked in two fields",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + common +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk,
       "HTTP/1.1 501 "},
      {"chunked", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n" + common +
                      "Transfer-Encoding: Chunked\r\n\r\n" + chunk,
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    auto answer = raw_exchange(port_, c.request, 3s);
    EXPECT_TRUE(answer.received.starts_with(c.status)) << c.what << "\n" << answer.received;
  }
}

// HTTP/1.0 has no chunked coding: an event stream is delimited by closing the connection.
TEST_F(InProcess, AnHttp10EventStreamEndsWithTheConnection) {
  start(Limits{});
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  auto answer = raw_exchange(
      port_,
      "POST /mcp HTTP/1.0\r\nHost: localhost\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      3s);
  EXPECT_TRUE(answer.received.starts_with("HTTP/1.0 200 ")) << answer.received;
  EXPECT_EQ(answer.received.find("Transfer-Encoding"), std::string::npos) << answer.received;
  EXPECT_TRUE(answer.closed_by_server);
  const auto events = answer.received.substr(answer.received.find("\r\n\r\n") + 4);
  EXPECT_TRUE(events.starts_with("id: 0/0\nretry: 3000\ndata: \n\n")) << events;
  EXPECT_NE(events.find("\"serverInfo\""), std::string::npos) << events;
}

// A HEAD answer has a header and no body: the next response on the connection reads cleanly.
TEST_F(InProcess, HeadAnswersCarryNoBody) {
  start(Limits{});
  auto answer = raw_exchange(port_,
                             "HEAD /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n"
                             "HEAD /elsewhere HTTP/1.1\r\nHost: localhost\r\n\r\n"
                             "DELETE /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                             3s);
  const std::string& r = answer.received;
  ASSERT_TRUE(r.starts_with("HTTP/1.1 405 ")) << r;
  EXPECT_NE(r.find("Allow: GET, POST, DELETE\r\n"), std::string::npos) << r;
  const auto second = r.find("\r\n\r\n") + 4;
  ASSERT_TRUE(r.substr(second).starts_with("HTTP/1.1 404 ")) << r;
  const auto third = r.find("\r\n\r\n", second) + 4;
  EXPECT_TRUE(r.substr(third).starts_with("HTTP/1.1 400 ")) << r;
  EXPECT_NE(r.find("Session ID is required", third), std::string::npos) << r;
}

// The last position a stream could have has no next one: resuming from it is refused.
TEST_F(InProcess, ResumingFromTheLastPossiblePositionIsRefused) {
  start(Limits{});
  const std::string session = initialize();
  ASSERT_FALSE(session.empty());
  for (std::string_view last : {"0/18446744073709551615", "0/18446744073709551614"}) {
    auto answer = exchange("GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                           "Mcp-Session-Id: " + session + "\r\nLast-Event-Id: " +
                           std::string(last) + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << last << "\n" << answer;
    EXPECT_NE(answer.find("cannot be resumed"), std::string::npos) << answer;
  }
}

// Connections that have not had a request pass the filters are capped apart: a new one closes
// the oldest of them, so silent clients cannot keep a well-behaved one out. The overall cap
// still closes connections beyond it once every slot holds a proven connection.
TEST_F(InProcess, SilentConnectionsCannotHoldTheSlots) {
  Limits limits;
  limits.max_unproven_connections = 2;
  limits.max_connections = 3;
  start(limits);
  RawConnection silent_first(port_);
  RawConnection silent_second(port_);
  // A request on a third connection closes the oldest silent one and is answered.
  EXPECT_TRUE(list_tools("none").starts_with("HTTP/1.1 404 "));
  auto first = silent_first.read(3s);
  EXPECT_TRUE(first.closed_by_server);
  EXPECT_EQ(first.received, "");
  EXPECT_FALSE(silent_second.closed_by_server_now());

  // Three proven, kept-alive connections fill every slot; a fourth is closed at once, and no
  // proven connection is given up for it.
  std::vector<std::unique_ptr<RawConnection>> proven;
  for (int i = 0; i < 3; ++i) {
    proven.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(proven.back()->send("DELETE /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto answered = proven.back()->read(3s, "Session ID is required");
    ASSERT_TRUE(answered.received.starts_with("HTTP/1.1 400 ")) << answered.received;
  }
  EXPECT_TRUE(silent_second.read(3s).closed_by_server);  // made room for the third
  RawConnection refused(port_);
  EXPECT_TRUE(refused.read(3s).closed_by_server);
  for (auto& c : proven) {
    ASSERT_TRUE(c->send("DELETE /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(c->read(3s, "Session ID is required").received.starts_with("HTTP/1.1 400 "));
  }
}

// A client that stops reading holds a connection only until one write has waited the write
// deadline: then the server closes it, and goes on serving others.
TEST_F(InProcess, AClientThatStopsReadingIsClosedAtTheWriteDeadline) {
  Limits limits;
  limits.write_timeout = 200ms;
  start(limits);
  const std::string session = initialize();
  ASSERT_FALSE(session.empty());
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo",)"
                           R"("arguments":{"text":")" + std::string(900 * 1024, 'a') + R"("}}})";
  const std::string one = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: application/json, "
                          "text/event-stream\r\nContent-Type: application/json\r\nMcp-Session-Id: " +
                          session + "\r\nContent-Length: " + std::to_string(call.size()) +
                          "\r\n\r\n" + call;
  RawConnection stalled(port_, 4096);
  // Answers of about a megabyte each, never read: the kernel's buffers fill within a few, and
  // then a write waits. Sending ends when the server has closed the connection.
  bool closed = false;
  for (int i = 0; i < 64 && !closed; ++i) closed = !stalled.send(one);
  EXPECT_TRUE(closed || stalled.read(5s).closed_by_server);
  EXPECT_TRUE(list_tools(session).starts_with("HTTP/1.1 200 ")) << list_tools(session);
}

// At the session cap an `initialize` ends the least recently used session that is idle; its
// client then gets 404. Only when every session has an open stream is it answered 503.
TEST_F(InProcess, AtTheSessionCapTheLeastRecentlyUsedIdleSessionMakesRoom) {
  Limits limits;
  limits.max_sessions = 2;
  limits.session_evictable_after = std::chrono::milliseconds(0);
  start(limits);
  const std::string a = initialize();
  const std::string b = initialize();
  ASSERT_TRUE(list_tools(a).starts_with("HTTP/1.1 200 "));  // b is now the least recently used
  const std::string c = initialize();
  ASSERT_FALSE(c.empty());
  EXPECT_TRUE(list_tools(b).starts_with("HTTP/1.1 404 ")) << list_tools(b);
  EXPECT_TRUE(list_tools(a).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(server_->session_count(), 2u);

  // An open stream keeps a session: with both held open, there is no room.
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (const std::string& session : {a, c}) {
    streams.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(streams.back()->send(
        "GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nMcp-Session-Id: " +
        session + "\r\n\r\n"));
    ASSERT_TRUE(streams.back()->read(3s, "\r\n\r\n").received.starts_with("HTTP/1.1 200 "));
  }
  std::string why;
  EXPECT_EQ(initialize(&why), "");
  EXPECT_TRUE(why.starts_with("HTTP/1.1 503 ")) << why;
  EXPECT_NE(why.find("Service Unavailable: too many sessions"), std::string::npos);
  EXPECT_TRUE(list_tools(a).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(list_tools(c).starts_with("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace mcp::streamable
