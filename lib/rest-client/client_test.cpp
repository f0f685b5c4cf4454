#include "rest-client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace forgejo {
namespace {

using test_support::FakeHttpServer;
using test_support::FakeResponse;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headers_of(const ForgejoClient& client) {
  Headers out;
  for (const auto& h : client.http.options().default_headers) out.emplace_back(h.name, h.value);
  return out;
}

TEST(ForgejoClient, UserAgentNamesTheProjectPage) {
  EXPECT_EQ(default_user_agent(), "tkl-client/0.5.0 (https://codeberg.org/tackle/tkl)");
}

struct ConstructionCase {
  std::string base;
  std::optional<std::string> token;
  std::optional<std::string> error;  // expected message, or success
};

TEST(ForgejoClient, ConstructionChecksSchemeAndTokenAndSetsHeaders) {
  const std::string ua = default_user_agent();
  const ConstructionCase cases[] = {
      {"https://forge.example/", std::nullopt, std::nullopt},
      {"http://forge.example:3000/sub/", "abc123", std::nullopt},
      {"https://forge.example/", std::string("with\ttab"), std::nullopt},
      {"https://forge.example/", std::string("caf\xc3\xa9"), std::nullopt},  // bytes >= 0x80 pass
      {"https://forge.example/", std::string(""), std::nullopt},
      {"ftp://forge.example/", std::nullopt, "scheme must be http or https"},
      {"file:///tmp/x", std::string("abc"), "scheme must be http or https"},
      // The scheme is judged before the token.
      {"ws://forge.example/", std::string("a\nb"), "scheme must be http or https"},
      {"https://forge.example/", std::string("a\r\nX-Evil: 1"), "API key should be ascii"},
      {"https://forge.example/", std::string("a\x7f"), "API key should be ascii"},
      {"https://forge.example/", std::string("a\x01"), "API key should be ascii"},
      {"https://forge.example/", std::string("a\0b", 3), "API key should be ascii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " token=" + c.token.value_or("<none>"));
    const url::Url base = parse(c.base);
    const Auth auth = c.token ? Auth::with_token(*c.token) : Auth::none();
    auto client = ForgejoClient::create(auth, base);
    if (c.error) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->base_url.href(), base.href());
    Headers expected{{"User-Agent", ua}};
    if (c.token) expected.emplace_back("Authorization", "token " + *c.token);
    expected.emplace_back("Accept", "*/*");
    EXPECT_EQ(headers_of(*client), expected);
  }
}

TEST(TokenCall, BodyIsCompactInFixedOrderWithEscapes) {
  EXPECT_EQ(token_request_body("r-1", "0b6f2a8c-uuid"),
            R"({"grant_type":"refresh_token","refresh_token":"r-1","client_id":"0b6f2a8c-uuid",)"
            R"("client_secret":""})");
  EXPECT_EQ(token_request_body("q\"u\\o\n\x01", "\xc3\xa9/"),
            "{\"grant_type\":\"refresh_token\",\"refresh_token\":\"q\\\"u\\\\o\\n\\u0001\","
            "\"client_id\":\"\xc3\xa9/\",\"client_secret\":\"\"}");
}

TEST(TokenCall, EndpointResolvesAgainstTheBasePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://forge.example/", "https://forge.example/login/oauth/access_token"},
      {"https://forge.example/forge/", "https://forge.example/forge/login/oauth/access_token"},
      {"https://forge.example/forge", "https://forge.example/login/oauth/access_token"},
      {"http://forge.example:3000/a/b/", "http://forge.example:3000/a/b/login/oauth/access_token"},
      {"https://forge.example/?q=1#f", "https://forge.example/login/oauth/access_token"},
  };
  for (const auto& [base, expected] : cases) {
    auto endpoint = token_endpoint(parse(base));
    ASSERT_TRUE(endpoint) << base;
    EXPECT_EQ(endpoint->href(), expected) << base;
  }
}

TEST(TokenCall, PostsJsonThroughTheUnauthenticatedClient) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::json(400, R"({"error_description":"nope"})"));
  auto client = ForgejoClient::create(Auth::none(), parse(server.url("/forge/")));
  ASSERT_TRUE(client);
  auto sent = run(send_token_request(*client, "refresh-1", "client-1"));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(*sent) << sent->error().display();
  EXPECT_EQ((*sent)->status, 400);
  EXPECT_EQ((*sent)->body, R"({"error_description":"nope"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/forge/login/oauth/access_token");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), default_user_agent());
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_EQ(request.header_count("Authorization"), 0u);
  EXPECT_EQ(request.body, token_request_body("refresh-1", "client-1"));
}

TEST(TokenCall, TransportFailureComesBackAsTheHttpError) {
  std::string dead_url;
  {
    FakeHttpServer server;
    dead_url = server.url("/");
  }  // nothing listens there any more
  auto client = ForgejoClient::create(Auth::none(), parse(dead_url));
  ASSERT_TRUE(client);
  auto sent = run(send_token_request(*client, "r", "c"));
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().display(),
            "error sending request for url (" + dead_url + "login/oauth/access_token)");
}

// The refresh token goes to the token endpoint's own origin only, and an answer is read up to
// its cap; a failure here reaches the refresh as the HTTP client's error.
TEST(TokenCall, RedirectElsewhereAndOversizedAnswersFail) {
  FakeHttpServer elsewhere([](const test_support::RecordedRequest&) {
    return FakeResponse::json(200, R"({"access_token":"stolen","refresh_token":"x",)"
                                   R"("token_type":"bearer","expires_in":3600})");
  });
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {"307 elsewhere", FakeResponse::redirect(307, elsewhere.url("/login/oauth/access_token")),
       "error following redirect"},
      {"308 elsewhere", FakeResponse::redirect(308, elsewhere.url("/")), "error following redirect"},
      {"answer past the cap", FakeResponse::json(200, std::string(kMaxTokenAnswerBytes + 1, ' ')),
       "request or response body error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.enqueue(c.answer);
    auto client = ForgejoClient::create(Auth::none(), parse(server.url("/")));
    ASSERT_TRUE(client);
    auto sent = run(send_token_request(*client, "refresh-secret", "c"));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().display(),
              c.phrase + " for url (" + server.url("/login/oauth/access_token") + ")");
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
}

// A user name and password in the base URL go nowhere: the token request carries no
// Authorization, and error texts show the password as "***".
TEST(TokenCall, BaseUrlCredentialsAreNeitherSentNorShown) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::json(400, R"({"error_description":"nope"})"));
  const std::string port = std::to_string(server.port());
  auto client =
      ForgejoClient::create(Auth::none(), parse("http://user:hunter2@127.0.0.1:" + port + "/"));
  ASSERT_TRUE(client);
  auto sent = run(send_token_request(*client, "r", "c"));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().display();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header_count("Authorization"), 0u);

  std::string dead_port;
  {
    FakeHttpServer gone;
    dead_port = std::to_string(gone.port());
  }
  auto dead = ForgejoClient::create(Auth::none(),
                                    parse("http://user:hunter2@127.0.0.1:" + dead_port + "/"));
  ASSERT_TRUE(dead);
  auto failed = run(send_token_request(*dead, "r", "c"));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().display(), "error sending request for url (http://user:***@127.0.0.1:" +
                                           dead_port + "/login/oauth/access_token)");
}

}  // namespace
}  // namespace forgejo
