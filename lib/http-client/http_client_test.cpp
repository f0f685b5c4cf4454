#include "http-client/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/fake_http_server.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using test_support::RecordedRequest;
using Outcome = std::expected<Response, Error>;
using namespace std::chrono_literals;

// Guards against a hang only; no speed is asserted.
constexpr auto kHangGuard = 20s;

Outcome send(const Client& client, Request request) {
  asio::io_context io;
  auto future = asio::co_spawn(io, client.send(std::move(request)), asio::use_future);
  io.run();
  return future.get();
}

// g++ 12 warns on designated initializers that leave members out, so requests are built here.
Request make(std::string url, std::string method = "GET", std::vector<Header> headers = {},
             std::optional<std::string> body = std::nullopt) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

Client with_defaults(std::vector<Header> defaults) {
  ClientOptions options;
  options.default_headers = std::move(defaults);
  return Client(std::move(options));
}

Outcome get(std::string url, std::vector<Header> defaults = {}) {
  return send(with_defaults(std::move(defaults)), make(std::move(url)));
}

std::string fmt_hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// A port nothing listens on: one the kernel just handed out and that was closed again.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClient, RequestCarriesDefaultAndOwnHeaders) {
  FakeHttpServer server;
  server.route("GET", "/api/v1/user?", FakeResponse::json(200, "{}"));
  Client client = with_defaults({{"User-Agent", "tkl-client/0.5.0 (x)"},
                                 {"Authorization", "token abc"},
                                 {"X-Shared", "default"}});
  auto answer =
      send(client, make(server.url("/api/v1/user?"), "GET", {{"x-shared", "own"}, {"X-Own", "1"}}));
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/v1/user?");
  EXPECT_EQ(seen.header("User-Agent"), "tkl-client/0.5.0 (x)");
  EXPECT_EQ(seen.header("Authorization"), "token abc");
  EXPECT_EQ(seen.header("Accept"), "*/*");
  EXPECT_EQ(seen.header_count("X-Shared"), 1u);
  EXPECT_EQ(seen.header("X-Shared"), "own");
  EXPECT_EQ(seen.header("X-Own"), "1");
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_FALSE(seen.header("Content-Type"));
  EXPECT_EQ(seen.body, "");
}

TEST(HttpClient, AcceptCanBeOverridden) {
  FakeHttpServer server;
  server.route("GET", "/", FakeResponse::text(200, ""));
  ASSERT_TRUE(get(server.url("/"), {{"Accept", "application/json"}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("Accept"), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST(HttpClient, AnswerKeepsStatusHeadersAndBody) {
  const std::string body("bytes\0with nul\r\n", 16);
  for (int status : {200, 201, 404, 500, 599}) {
    SCOPED_TRACE(status);
    FakeHttpServer server;
    FakeResponse response;
    response.status = status;
    response.headers = {{"X-Total-Count", "7"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    response.body = body;
    server.route("GET", "/x", response);
    auto answer = get(server.url("/x"));
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, body);
    ASSERT_EQ(answer->headers.size(), 4u);  // the three above and Content-Length, in order
    EXPECT_EQ(answer->headers[0].name, "X-Total-Count");
    EXPECT_EQ(answer->headers[1].name, "set-cookie");
    EXPECT_EQ(answer->headers[2].value, "b=2");
    EXPECT_EQ(answer->header("x-total-count"), "7");
    EXPECT_EQ(answer->header("SET-COOKIE"), "a=1");
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(answer->header("Location"));
  }
}

TEST(HttpClient, MethodsAndBodiesGoOutAsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<Header> headers;
    std::string expected_body;
    std::optional<std::string> expected_content_type;
  };
  const std::string json = R"({"grant_type":"refresh_token","client_secret":""})";
  const std::vector<Case> cases = {
      {"POST", json, {}, json, std::nullopt},
      {"POST", json, {{"Content-Type", "application/json"}}, json, "application/json"},
      {"POST", std::nullopt, {}, "", std::nullopt},
      {"PUT", "x=1", {}, "x=1", std::nullopt},
      {"DELETE", std::nullopt, {}, "", std::nullopt},
      {"HEAD", std::nullopt, {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("(no body)"));
    FakeHttpServer server;
    server.route(c.method, "/m", FakeResponse::text(200, "answer"));
    Client client(ClientOptions{});
    auto answer = send(client, make(server.url("/m"), c.method, c.headers, c.body));
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, c.method == "HEAD" ? "" : "answer");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.expected_body);
    EXPECT_EQ(requests[0].header("Content-Type"), c.expected_content_type);
    EXPECT_FALSE(requests[0].header("Expect"));
  }
}

TEST(HttpClient, LargeBodiesCrossWholeInBothDirections) {
  // Larger than socket buffers and than what curl handles per wake-up, so every readiness
  // wait is re-armed many times in both directions.
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  std::string upload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) upload[i] = static_cast<char>(i * 7 + i / 4096);
  FakeHttpServer server([](const RecordedRequest& request) {
    std::string reversed(request.body.rbegin(), request.body.rend());
    return FakeResponse::text(200, std::move(reversed));
  });
  auto answer = send(Client(ClientOptions{}), make(server.url("/echo"), "POST", {}, upload));
  ASSERT_TRUE(answer) << answer.error().detail;
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.requests()[0].body == upload);
  EXPECT_TRUE(answer->body == std::string(upload.rbegin(), upload.rend()));
}

TEST(HttpClient, RedirectOnSameOriginIsFollowedAndOnlyTheFinalHeadKept) {
  FakeHttpServer server;
  FakeResponse hop = FakeResponse::redirect(302, "/end?b=2");
  hop.headers.push_back({"X-Hop", "1"});
  server.route("GET", "/start?a=1", hop);
  server.route("GET", "/end?b=2", FakeResponse::text(200, "done"));
  auto answer = get(server.url("/start?a=1"), {{"Authorization", "token abc"}});
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "done");
  EXPECT_FALSE(answer->header("X-Hop"));
  EXPECT_FALSE(answer->header("Location"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/end?b=2");
  EXPECT_EQ(requests[1].header("Authorization"), "token abc");
}

TEST(HttpClient, AtMostTenRedirectsInARow) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    FakeHttpServer server;
    for (int i = 0; i < hops; ++i) {
      server.route("GET", "/r" + std::to_string(i),
                   FakeResponse::redirect(301, "/r" + std::to_string(i + 1)));
    }
    server.route("GET", "/r" + std::to_string(hops), FakeResponse::text(200, "end"));
    auto answer = get(server.url("/r0"));
    if (hops == 10) {
      ASSERT_TRUE(answer) << answer.error().detail;
      EXPECT_EQ(answer->body, "end");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ErrorKind::kRedirect);
      EXPECT_EQ(answer.error().display(),
                "error following redirect for url (" + server.url("/r0") + ")");
    }
  }
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeHttpServer other;
  other.set_handler([](const RecordedRequest&) { return FakeResponse::text(200, "elsewhere"); });
  FakeHttpServer origin;
  origin.set_handler([](const RecordedRequest&) { return FakeResponse::text(200, "home"); });
  const std::string other_port = other.url("/landing");
  const std::string other_host = "http://localhost:" + std::to_string(origin.port()) + "/landing";
  for (const auto& [target, landing] : std::vector<std::pair<std::string, FakeHttpServer*>>{
           {other_port, &other}, {other_host, &origin}}) {
    SCOPED_TRACE(target);
    other.clear_requests();
    origin.clear_requests();
    origin.route("GET", "/go", FakeResponse::redirect(302, target));
    auto answer = get(
        origin.url("/go"),
        {{"Authorization", "token secret"}, {"Cookie", "session=secret"}, {"User-Agent", "ua"}});
    ASSERT_TRUE(answer) << answer.error().detail;
    auto requests = landing->requests();
    ASSERT_FALSE(requests.empty());
    const RecordedRequest& arrived = requests.back();
    EXPECT_EQ(arrived.target, "/landing");
    EXPECT_FALSE(arrived.header("Authorization"));
    EXPECT_FALSE(arrived.header("Cookie"));
    EXPECT_EQ(arrived.header("User-Agent"), "ua");
  }
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  for (std::string location : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(location);
    FakeHttpServer server;
    server.route("GET", "/go", FakeResponse::redirect(302, location));
    auto answer = get(server.url("/go"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::kRedirect);
    EXPECT_EQ(answer.error().display(),
              "error following redirect for url (" + server.url("/go") + ")");
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The host name of this machine, when it resolves to 127.0.0.1. curl answers "localhost"
// itself, so only another name goes through its resolver thread and the wake-up socket that
// thread reports without curl ever having opened it through us.
std::optional<std::string> loopback_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback = false;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    auto* address = reinterpret_cast<sockaddr_in*>(at->ai_addr);
    loopback = loopback || ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

// Runs `calls` requests one after another on one io_context, each through a fresh Client (as
// each tool call builds its own), pausing `pause` between them.
std::vector<Outcome> sequential(const std::vector<std::string>& urls,
                                std::chrono::milliseconds pause = 0ms) {
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<Outcome>> {
        std::vector<Outcome> outcomes;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (const auto& url : urls) {
          if (!outcomes.empty() && pause.count() > 0) {
            timer.expires_after(pause);
            co_await timer.async_wait(asio::use_awaitable);
          }
          Client client(ClientOptions{});
          outcomes.push_back(co_await client.send(make(url)));
        }
        co_return outcomes;
      },
      asio::use_future);
  io.run();
  return future.get();
}

// Connections outlive the Client that opened them and serve the next request, whatever the
// server does with them meanwhile.
TEST(HttpClient, ConnectionsAreKeptAndReplacedWhenTheServerDropsThem) {
  struct Case {
    const char* name;
    test_support::FakeHttpServerOptions options;
    std::chrono::milliseconds pause;
    std::size_t connections;
  };
  constexpr std::size_t kCalls = 5;
  const std::vector<Case> cases = {
      {"kept alive", {}, 0ms, 1},
      {"closed after each answer", {.close_after_each_answer = true}, 0ms, kCalls},
      {"dropped while idle", {.idle_timeout = 30ms}, 150ms, kCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([](const RecordedRequest& r) { return FakeResponse::text(200, r.target); },
                          c.options);
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < kCalls; ++i) urls.push_back(server.url("/" + std::to_string(i)));
    auto outcomes = sequential(urls, c.pause);
    for (std::size_t i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(outcomes[i]) << i << ": " << outcomes[i].error().detail;
      EXPECT_EQ(outcomes[i]->body, "/" + std::to_string(i));
    }
    EXPECT_EQ(server.request_count(), kCalls);
    EXPECT_EQ(server.connection_count(), c.connections);
  }
}

// Requests that follow one another on one io_context share easy handles and connections:
// each must go out and be judged as its own, whatever the one before it was (its headers, its
// method and body, its body cap, its failure).
TEST(HttpClient, EachRequestOnAKeptHandleIsItsOwn) {
  FakeHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/moved") return FakeResponse::redirect(302, "/landed");
    return FakeResponse::text(200, r.method + " " + r.target + " " + r.body);
  });
  auto capped = [](Request request, std::size_t cap) {
    request.max_body_bytes = cap;
    return request;
  };
  const std::vector<Request> requests = {
      make(server.url("/a"), "GET", {{"X-First", "1"}}),
      capped(make(server.url("/too-long")), 3),
      make(server.url("/moved")),
      make(server.url("/b"), "POST", {}, "body"),
      make(server.url("/c"), "GET", {{"X-Second", "2"}}),
  };
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<Outcome>> {
        std::vector<Outcome> outcomes;
        for (const auto& request : requests) {
          Client client(ClientOptions{});
          outcomes.push_back(co_await client.send(request));
        }
        co_return outcomes;
      },
      asio::use_future);
  io.run();
  auto outcomes = future.get();
  ASSERT_EQ(outcomes.size(), requests.size());
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0]->body, "GET /a ");
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().kind, ErrorKind::kBody);
  ASSERT_TRUE(outcomes[2]) << outcomes[2].error().detail;
  EXPECT_EQ(outcomes[2]->body, "GET /landed ");
  ASSERT_TRUE(outcomes[3]) << outcomes[3].error().detail;
  EXPECT_EQ(outcomes[3]->body, "POST /b body");
  ASSERT_TRUE(outcomes[4]) << outcomes[4].error().detail;
  EXPECT_EQ(outcomes[4]->body, "GET /c ");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].header("X-First"), "1");
  EXPECT_EQ(seen[5].target, "/c");
  EXPECT_EQ(seen[5].method, "GET");
  EXPECT_EQ(seen[5].body, "");
  EXPECT_FALSE(seen[5].header("X-First"));
  EXPECT_EQ(seen[5].header("X-Second"), "2");
  EXPECT_FALSE(seen[5].header("Content-Type"));
}

// An answer whose framing leaves doubt about where the next one starts fails as a body error,
// and its connection is never used again.
TEST(HttpClient, DoubtfulFramingFailsTheCallAndRetiresTheConnection) {
  struct Case {
    const char* name;
    std::string head_and_body;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"length with trailing letters", "Content-Length: 5xyz\r\n\r\nhello", true},
      {"signed length", "Content-Length: +5\r\n\r\nhello", true},
      {"hexadecimal length", "Content-Length: 0x5\r\n\r\nhello", true},
      {"empty length", "Content-Length: \r\n\r\n", true},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 10\r\n\r\nhello", true},
      {"body longer than announced", "Content-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n\r\n", true},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", false},
      {"plain length", "Content-Length: 5\r\n\r\nhello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    FakeResponse doubtful;
    doubtful.raw = "HTTP/1.1 200 OK\r\n" + c.head_and_body;
    doubtful.keep_open = true;
    server.route("GET", "/first", doubtful);
    server.route("GET", "/second", FakeResponse::text(200, "fine"));
    auto outcomes = sequential({server.url("/first"), server.url("/second")});
    if (c.fails) {
      ASSERT_FALSE(outcomes[0]);
      EXPECT_EQ(outcomes[0].error().kind, ErrorKind::kBody) << outcomes[0].error().detail;
      EXPECT_EQ(outcomes[0].error().display(),
                "request or response body error for url (" + server.url("/first") + ")");
    } else {
      ASSERT_TRUE(outcomes[0]) << outcomes[0].error().detail;
      EXPECT_EQ(outcomes[0]->body, "hello");
    }
    ASSERT_TRUE(outcomes[1]) << outcomes[1].error().detail;
    EXPECT_EQ(outcomes[1]->body, "fine");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection == requests[0].connection, !c.fails);
  }
}

// A body past the request's cap fails that request alone, before or while it is read.
TEST(HttpClient, BodiesPastTheCapFailOnlyTheirOwnRequest) {
  constexpr std::size_t kCap = 1000;
  auto chunked = [](std::size_t size) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < size; sent += 100) {
      const std::size_t piece = std::min<std::size_t>(100, size - sent);
      raw += fmt_hex(piece) + "\r\n" + std::string(piece, 'c') + "\r\n";
    }
    return raw + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    FakeResponse response;
    std::size_t cap;
    bool fails;
  };
  FakeResponse announced_too_long;
  announced_too_long.raw = "HTTP/1.1 200 OK\r\nContent-Length: " +
                           std::to_string(kDefaultMaxBodyBytes + 1) + "\r\n\r\npartial";
  FakeResponse chunked_at_cap, chunked_past_cap;
  chunked_at_cap.raw = chunked(kCap);
  chunked_past_cap.raw = chunked(kCap + 1);
  const std::vector<Case> cases = {
      {"length at the cap", FakeResponse::text(200, std::string(kCap, 'x')), kCap, false},
      {"length past the cap", FakeResponse::text(200, std::string(kCap + 1, 'x')), kCap, true},
      {"chunks up to the cap", chunked_at_cap, kCap, false},
      {"chunks past the cap", chunked_past_cap, kCap, true},
      {"past the default cap", announced_too_long, kDefaultMaxBodyBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("GET", "/big", c.response);
    server.route("GET", "/small", FakeResponse::text(200, "small"));
    asio::io_context io;
    Request big = make(server.url("/big"));
    big.max_body_bytes = c.cap;
    Client client(ClientOptions{});
    auto first = asio::co_spawn(io, client.send(big), asio::use_future);
    auto second = asio::co_spawn(io, client.send(make(server.url("/small"))), asio::use_future);
    io.run();
    auto answer = first.get();
    if (c.fails) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, ErrorKind::kBody) << answer.error().detail;
      EXPECT_EQ(answer.error().display(),
                "request or response body error for url (" + server.url("/big") + ")");
    } else {
      ASSERT_TRUE(answer) << answer.error().detail;
      EXPECT_EQ(answer->body.size(), c.cap);
    }
    auto other = second.get();
    ASSERT_TRUE(other) << other.error().detail;
    EXPECT_EQ(other->body, "small");
  }
}

// The token request's policy: a redirect within the origin is followed, one to any other
// origin fails before anything reaches it.
TEST(HttpClient, SameOriginPolicyRefusesRedirectsElsewhere) {
  FakeHttpServer other([](const RecordedRequest&) { return FakeResponse::json(200, "{}"); });
  FakeHttpServer origin;
  // 302 turns the POST into a GET; 307 and 308 keep it.
  origin.route("POST", "/end", FakeResponse::json(200, R"({"ok":1})"));
  origin.route("GET", "/end", FakeResponse::json(200, R"({"ok":1})"));
  const std::string port = std::to_string(origin.port());
  struct Case {
    std::string location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"/end", true},
      {"http://127.0.0.1:" + port + "/end", true},
      {"HTTP://127.0.0.1:" + port + "/end", true},
      {other.url("/steal"), false},
      {"http://localhost:" + port + "/end", false},
      {"https://127.0.0.1:" + port + "/end", false},
      {"//127.0.0.2:" + port + "/end", false},
  };
  for (const auto& c : cases) {
    for (int status : {302, 307, 308}) {
      SCOPED_TRACE(c.location + " " + std::to_string(status));
      origin.clear_requests();
      other.clear_requests();
      origin.route("POST", "/token", FakeResponse::redirect(status, c.location));
      Request request = make(origin.url("/token"), "POST", {}, "secret=1");
      request.redirects = RedirectPolicy::kSameOrigin;
      auto answer = send(Client(ClientOptions{}), request);
      EXPECT_EQ(other.request_count(), 0u);
      if (c.followed) {
        ASSERT_TRUE(answer) << answer.error().detail;
        EXPECT_EQ(answer->body, R"({"ok":1})");
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, ErrorKind::kRedirect) << answer.error().detail;
        EXPECT_EQ(answer.error().display(),
                  "error following redirect for url (" + origin.url("/token") + ")");
        EXPECT_EQ(origin.request_count(), 1u);
      }
    }
  }
}

// User information in a URL is shown without its password and never sent.
TEST(HttpClient, UrlCredentialsAreNeitherSentNorShown) {
  FakeHttpServer server;
  server.route("GET", "/x?q=1", FakeResponse::text(200, "ok"));
  const std::string port = std::to_string(server.port());
  for (const std::vector<Header>& defaults :
       {std::vector<Header>{}, std::vector<Header>{{"Authorization", "token abc"}}}) {
    server.clear_requests();
    auto answer = get("http://user:pa%40ss@127.0.0.1:" + port + "/x?q=1", defaults);
    ASSERT_TRUE(answer) << answer.error().detail;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/x?q=1");
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + port);
    if (defaults.empty()) {
      EXPECT_FALSE(requests[0].header("Authorization"));
    } else {
      EXPECT_EQ(requests[0].header("Authorization"), "token abc");
    }
  }
  const std::string refused = "http://user:secret@127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto answer = get(refused);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "error sending request for url (" + redact_url(refused) + ")");
  EXPECT_EQ(answer.error().display().find("secret"), std::string::npos);
}

TEST(HttpClient, RedactedUrlsHideOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pass@host/a?b#c", "http://user:***@host/a?b#c"},
      {"https://u:p%40q@h.example:8443/", "https://u:***@h.example:8443/"},
      {"http://:pass@host/", "http://:***@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/path@x?mail=a@b", "http://host/path@x?mail=a@b"},
      {"http://host/", "http://host/"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
}

// Bursts of concurrent requests, the first ones racing for connections: each arrives with its
// exact target (an empty query included) and gets its own whole body back.
TEST(HttpClient, ConcurrentBurstsKeepTargetsAndBodiesWhole) {
  std::string body(1722, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  FakeHttpServer server([&body](const RecordedRequest& request) {
    return FakeResponse::json(200, request.target + body);
  },
                        {.threads = 2});
  asio::thread_pool pool(2);
  for (int round = 0; round < 10; ++round) {
    std::vector<std::future<Outcome>> futures;
    for (int i = 0; i < 16; ++i) {
      futures.push_back(asio::co_spawn(
          pool,
          [url = server.url("/i/" + std::to_string(i) + "?")]() -> asio::awaitable<Outcome> {
            Client client(ClientOptions{});
            co_return co_await client.send(make(url));
          },
          asio::use_future));
    }
    for (int i = 0; i < 16; ++i) {
      auto answer = futures[i].get();
      ASSERT_TRUE(answer) << answer.error().detail;
      EXPECT_EQ(answer->body, "/i/" + std::to_string(i) + "?" + body);
    }
  }
  pool.join();
  for (const auto& request : server.requests()) EXPECT_TRUE(request.target.ends_with("?"));
}

TEST(HttpClient, NamesGoThroughTheResolver) {
  auto name = loopback_name();
  if (!name) GTEST_SKIP() << "this machine's host name does not resolve to 127.0.0.1";
  FakeHttpServer server;
  server.route("GET", "/named", FakeResponse::text(200, "resolved"));
  auto answer = get("http://" + *name + ":" + std::to_string(server.port()) + "/named");
  ASSERT_TRUE(answer) << answer.error().detail;
  EXPECT_EQ(answer->body, "resolved");
  EXPECT_EQ(server.requests()[0].header("Host"), *name + ":" + std::to_string(server.port()));
}

TEST(HttpClient, ConnectionRefusedIsASendError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x?y=1";
  auto answer = get(url);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::kSend);
  EXPECT_EQ(answer.error().display(), "error sending request for url (" + url + ")");
  EXPECT_FALSE(answer.error().detail.empty());
}

TEST(HttpClient, BrokenAnswersMapToTheirPhrase) {
  struct Case {
    const char* name;
    FakeResponse response;
    ErrorKind kind;
  };
  FakeResponse cut = FakeResponse::text(200, std::string(1000, 'x'));
  cut.fault = FakeResponse::Fault::kCutBody;
  FakeResponse silent;
  silent.fault = FakeResponse::Fault::kCloseWithoutAnswer;
  FakeResponse bad_chunks;
  bad_chunks.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab";
  FakeResponse bad_chunk_size;
  bad_chunk_size.raw =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";
  FakeResponse not_http;
  not_http.raw = "SSH-2.0-OpenSSH\r\n";
  FakeResponse reset = FakeResponse::text(200, std::string(100000, 'r'));
  reset.fault = FakeResponse::Fault::kResetMidBody;
  FakeResponse loop = FakeResponse::redirect(302, "/b?q=1");
  const std::vector<Case> cases = {
      {"body cut short", cut, ErrorKind::kBody},
      {"chunked body cut short", bad_chunks, ErrorKind::kBody},
      {"bad chunk size", bad_chunk_size, ErrorKind::kBody},
      {"closed without answer", silent, ErrorKind::kSend},
      {"not HTTP", not_http, ErrorKind::kSend},
      {"reset mid-body", reset, ErrorKind::kBody},
      {"redirect loop", loop, ErrorKind::kRedirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.route("GET", "/b?q=1", c.response);
    auto answer = get(server.url("/b?q=1"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().detail;
    EXPECT_THAT(answer.error().display(),
                testing::EndsWith(" for url (" + server.url("/b?q=1") + ")"));
  }
}

TEST(HttpClient, RequestsThatCannotBeFormedAreBuilderErrors) {
  FakeHttpServer server;
  server.set_handler([](const RecordedRequest&) { return FakeResponse::text(200, ""); });
  const std::vector<Request> cases = {
      make("http://exa mple.com/"),
      make("not a url"),
      make("127.0.0.1/x"),
      make("ftp://127.0.0.1/x"),
      make("http://[::1/"),
      make(server.url("/"), "GET", {{"X-Evil", "a\r\nInjected: 1"}}),
      make(server.url("/"), "GET", {{"Bad Name", "v"}}),
      make(server.url("/"), "GET /x HTTP/1.1\r\n"),
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.url);
    Client client(ClientOptions{});
    auto answer = send(client, request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::kBuilder) << answer.error().detail;
    EXPECT_EQ(answer.error().display(), "builder error for url (" + request.url + ")");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, TlsFailureIsASendError) {
  // A peer that answers the TLS hello in plain text and hangs up.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread peer([&] {
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")),
                ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
  const std::string url =
      "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  auto answer = get(url);
  peer.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::kSend);
  EXPECT_EQ(answer.error().display(), "error sending request for url (" + url + ")");
}

TEST(HttpClient, FiftyConcurrentRequestsOnTwoThreadsAllComplete) {
  constexpr int kRequests = 50;
  FakeHttpServer server([](const RecordedRequest& request) {
    FakeResponse response = FakeResponse::text(200, request.target);
    response.delay = 50ms;
    return response;
  });
  asio::thread_pool pool(2);
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < kRequests; ++i) {
    futures.push_back(asio::co_spawn(
        pool,
        [url = server.url("/n/" + std::to_string(i))]() -> asio::awaitable<Outcome> {
          Client client(ClientOptions{});  // a fresh client per use
          co_return co_await client.send(make(url));
        },
        asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(futures[i].wait_for(kHangGuard), std::future_status::ready) << i;
    auto answer = futures[i].get();
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, "/n/" + std::to_string(i));
  }
  pool.join();
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kRequests));
}

TEST(HttpClient, CancellationStopsAWaitingRequest) {
  FakeHttpServer server([](const RecordedRequest&) {
    FakeResponse response = FakeResponse::text(200, "too late");
    response.delay = 60s;
    return response;
  });
  asio::io_context io;
  asio::cancellation_signal signal;
  Client client(ClientOptions{});
  auto future = asio::co_spawn(io, client.send(make(server.url("/slow"))),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(server.wait_for_requests(1, kHangGuard));
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  const auto status = future.wait_for(kHangGuard);
  runner.join();
  ASSERT_EQ(status, std::future_status::ready);
  auto answer = future.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::kSend);
  EXPECT_EQ(answer.error().detail, "cancelled");
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A request cancelled while its connection is still being made: curl closes that socket
// itself, and the next request's socket gets the same descriptor number. It must be watched as
// the new socket it is, or its answer sits unread for ever.
TEST(HttpClient, ARequestAfterOneCancelledWhileConnectingIsAnswered) {
  // A listener whose accept queue is full and never drained: connections to it stay in the
  // making (the kernel drops their handshake).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const std::string stuck_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  FakeHttpServer server([](const RecordedRequest& r) { return FakeResponse::text(200, r.target); });

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Client client(ClientOptions{});
  std::thread runner([&] { io.run(); });
  struct Stop {  // a failed assertion leaves the loop running: stop it before the thread goes
    asio::io_context& io;
    std::thread& runner;
    ~Stop() {
      io.stop();
      runner.join();
    }
  } stop{io, runner};
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = open_descriptors();
    asio::cancellation_signal signal;
    auto stuck = asio::co_spawn(io, client.send(make(stuck_url)),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // curl's socket for it is open: the connection is in the making.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (open_descriptors() <= before && std::chrono::steady_clock::now() < guard) {
      std::this_thread::yield();
    }
    ASSERT_GT(open_descriptors(), before);
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(stuck.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(stuck.get());
    auto next = asio::co_spawn(io, client.send(make(server.url("/next"))), asio::use_future);
    ASSERT_EQ(next.wait_for(kHangGuard), std::future_status::ready);
    auto answer = next.get();
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, "/next");
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(HttpClient, OwnersMayGoAwayWhileARequestRuns) {
  FakeHttpServer server([](const RecordedRequest&) {
    FakeResponse response = FakeResponse::text(200, "kept");
    response.delay = 100ms;
    return response;
  });
  {
    // The client dropped mid-request: the request still completes.
    asio::io_context io;
    auto client = std::make_unique<Client>(ClientOptions{});
    auto future = asio::co_spawn(io, client->send(make(server.url("/a"))), asio::use_future);
    io.run_one();  // starts the coroutine and the transfer
    client.reset();
    io.run();
    auto answer = future.get();
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->body, "kept");
  }
  {
    // The run time torn down mid-request: everything is released (sanitizer builds check).
    auto io = std::make_unique<asio::io_context>();
    Client client(ClientOptions{});
    asio::co_spawn(*io, client.send(make(server.url("/b"))), asio::detached);
    io->run_for(50ms);
    ASSERT_TRUE(server.wait_for_requests(2, kHangGuard));
    io.reset();
  }
}

TEST(HttpClient, ErrorDisplayNamesThePhraseAndUrl) {
  const std::string url = "https://h.example/api/v1/repos/o/r/issues?state=open";
  const std::vector<std::pair<ErrorKind, std::string>> cases = {
      {ErrorKind::kSend, "error sending request"},
      {ErrorKind::kBody, "request or response body error"},
      {ErrorKind::kRedirect, "error following redirect"},
      {ErrorKind::kBuilder, "builder error"},
  };
  for (const auto& [kind, phrase] : cases) {
    EXPECT_EQ((Error{kind, url, "detail"}.display()), phrase + " for url (" + url + ")");
  }
}

TEST(HttpClient, ReasonPhrases) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {200, "OK"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {103, "Early Hints"},
      {306, ""},
      {419, ""},
      {599, ""},
      {0, ""},
      {-1, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace http
