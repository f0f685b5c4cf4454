#include "version/update.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "version/check.hpp"
#include "version/freshness.hpp"
#include "version/registry.hpp"
#include "version/release.hpp"

namespace ravelin::version::update {
namespace {

namespace asio = boost::asio;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

const std::string kDownload = "abc";
const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

template <class T>
T await(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

FakeResponse with_type(std::string body, std::string type) {
  FakeResponse response = FakeResponse::text(200, std::move(body));
  response.headers = {{"Content-Type", std::move(type)}};
  return response;
}

std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xff\xfe" : "";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(UpdateTest, BaseChoice) {
  struct Case {
    std::optional<std::string> url;
    std::string chosen;
    std::string stripped;
  };
  const std::string built_in = "https://forge.example/api/packages/o/generic/ravelin";
  const std::vector<Case> cases = {
      {std::nullopt, built_in, built_in},
      {"", built_in, built_in},
      {" \t\u3000\n", built_in, built_in},
      {"http://r.test/p///", "http://r.test/p///", "http://r.test/p"},
      {" http://r.test/p/ ", " http://r.test/p/ ", " http://r.test/p/ "},
      {"http://r.test/p", "http://r.test/p", "http://r.test/p"},
      {"///", "///", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("(absent)"));
    const std::string chosen = choose_base(c.url, built_in);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(strip_trailing_slashes(chosen), c.stripped);
  }
}

TEST(UpdateTest, ReleaseAssetResolution) {
  auto found = resolve_release_asset("ravelin-linux-x86_64", "http://r.test/p/");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "ravelin-linux-x86_64");
  EXPECT_EQ(asset_url("http://r.test/p", *found), "http://r.test/p/latest/ravelin-linux-x86_64");
  // The base is named as given, before its trailing slashes are removed.
  auto missing = resolve_release_asset(std::nullopt, "http://r.test/p/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no prebuilt binary published for the current platform at http://r.test/p/");
  EXPECT_EQ(missing.error().causes().size(), 1u);
}

TEST(UpdateTest, CheckOutcomeLines) {
  const std::string url = "http://r.test/p/latest/ravelin-linux-x86_64";
  const std::string local = "2026-06-07T23:32:03Z";
  const std::string remote = "Sun, 07 Jun 2026 23:32:04 GMT";
  EXPECT_EQ(check::describe(url, Freshness{std::nullopt, local, false}),
            "Could not determine remote build date from " + url + " (running: " + local + ").\n");
  EXPECT_EQ(check::describe(url, Freshness{remote, local, true}),
            "Newer build available: " + remote + " (running: " + local +
                ")\nRun `ravelin version update` to install.\n");
  EXPECT_EQ(check::describe(url, Freshness{remote, local, false}),
            "Up to date (running: " + local + ", remote: " + remote + ").\n");
}

TEST(UpdateTest, VerifyChecksum) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string message;  // empty: verified
    std::vector<std::string> causes;
  };
  FakeHttpServer server;
  const std::string url = server.url("/p/latest/ravelin-linux-x86_64");
  const std::string sidecar = url + ".sha256";
  const std::string wrong(64, '0');
  const std::vector<Case> cases = {
      {"bare", FakeResponse::text(200, kDigest + "\n"), "", {}},
      {"bsd upper case",
       FakeResponse::text(
           200,
           "SHA256 (ravelin-linux-x86_64) = " +
               std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")),
       "",
       {}},
      {"utf-16 with a byte-order mark", FakeResponse::text(200, utf16le(kDigest, true)), "", {}},
      {"utf-16 named by the content type",
       with_type(utf16le(kDigest + "  ravelin", false), "text/plain; charset=\"UTF-16LE\""),
       "",
       {}},
      {"unknown charset is read as utf-8",
       with_type(kDigest, "text/plain;charset=x-nonsense"),
       "",
       {}},
      {"not found",
       FakeResponse::text(404, "gone"),
       "download " + sidecar,
       {"HTTP status client error (404 Not Found) for url (" + sidecar + ")"}},
      {"server error",
       FakeResponse::text(503, ""),
       "download " + sidecar,
       {"HTTP status server error (503 Service Unavailable) for url (" + sidecar + ")"}},
      {"63 digits",
       FakeResponse::text(200, "  " + kDigest.substr(1) + "  ravelin\n"),
       "sidecar at " + sidecar + " did not contain a SHA-256 digest: " + kDigest.substr(1) +
           "  ravelin",
       {}},
      {"mismatch",
       FakeResponse::text(200, wrong),
       "checksum mismatch: expected " + wrong + " (from " + sidecar + "), got " + kDigest +
           ". Refusing to install. Re-run `ravelin version update` later, or fetch the binary "
           "manually.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    server.enqueue(c.answer);
    auto verified = await(verify_checksum(url, kDownload));
    if (c.message.empty()) {
      EXPECT_TRUE(verified) << verified.error().render();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.message);
      EXPECT_EQ(verified.error().causes(), c.causes);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/p/latest/ravelin-linux-x86_64.sha256");
    EXPECT_FALSE(requests[0].header("Authorization"));
  }

  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/latest/ravelin-linux-x86_64";
  auto unreachable = await(verify_checksum(nowhere, kDownload));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "GET " + nowhere + ".sha256");
  ASSERT_FALSE(unreachable.error().causes().empty());
  EXPECT_EQ(unreachable.error().causes()[0],
            "error sending request for url (" + nowhere + ".sha256)");
}

// The whole release is held in memory, so its size is judged from the header, before any of it
// is read.
TEST(UpdateTest, DownloadIsBoundedByTheReleaseCap) {
  struct Case {
    std::string name;
    FakeResponse answer;
    std::string body;  // when it succeeds
    std::string message;
    std::string last_cause;
  };
  FakeHttpServer server;
  const std::string url = server.url("/p/latest/ravelin-linux-x86_64");
  auto announced = [](std::size_t length) {
    FakeResponse response;
    response.raw =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\nthe start of it";
    return response;
  };
  const std::string over_cap =
      "response body larger than " + std::to_string(kMaxReleaseBytes) + " bytes";
  const std::vector<Case> cases = {
      {"whole", FakeResponse::text(200, kDownload), kDownload, "", ""},
      // At the cap the length passes; the body then ends short of it.
      {"announced at the cap", announced(kMaxReleaseBytes), "", "read body from " + url, ""},
      {"announced one byte over", announced(kMaxReleaseBytes + 1), "", "read body from " + url,
       over_cap},
      {"not found", FakeResponse::text(404, ""), "", "download " + url,
       "HTTP status client error (404 Not Found) for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    auto got = await(download_release(url));
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().render();
      EXPECT_EQ(*got, c.body);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    ASSERT_FALSE(got.error().causes().empty());
    if (c.last_cause.empty()) {
      EXPECT_NE(got.error().causes().back(), over_cap);
    } else {
      EXPECT_EQ(got.error().causes().back(), c.last_cause);
    }
  }
}

TEST(UpdateTest, PasswordsInUrlsAreNeverShown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@r.test/p/latest/x", "http://user:***@r.test/p/latest/x"},
      {" http://:secret@r.test/x", "http://:***@r.test/x"},
      {"http://user@r.test/x", "http://user@r.test/x"},
      {"http://r.test/x", "http://r.test/x"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown_url(url), shown) << url;

  FakeHttpServer server;
  server.enqueue(FakeResponse::text(404, ""));
  const std::string url = "http://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  const std::string shown = "http://u:***@127.0.0.1:" + std::to_string(server.port()) + "/x.sha256";
  auto failed = await(verify_checksum(url, kDownload));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "download " + shown);
  EXPECT_EQ(
      failed.error().causes(),
      std::vector<std::string>{"HTTP status client error (404 Not Found) for url (" + shown + ")"});
  auto unreachable = await(verify_checksum(
      "http://u:secret@127.0.0.1:" + std::to_string(closed_port()) + "/x", kDownload));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().render().find("secret"), std::string::npos)
      << unreachable.error().render();
}

TEST(UpdateTest, FreshnessHeadIsJudgedOnTheFinalAnswer) {
  FakeHttpServer server;
  FakeResponse dated = FakeResponse::text(200, "");
  dated.headers = {{"Last-Modified", "Thu, 01 Jan 2099 00:00:00 GMT"}};
  server.route("HEAD", "/moved", FakeResponse::redirect(302, "/final"));
  server.route("HEAD", "/final", dated);
  auto fresh = await(fetch_remote_freshness(server.url("/moved")));
  ASSERT_TRUE(fresh) << fresh.error().render();
  EXPECT_EQ(fresh->remote, "Thu, 01 Jan 2099 00:00:00 GMT");
  EXPECT_TRUE(fresh->newer);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "HEAD");
  EXPECT_EQ(requests[1].target, "/final");

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto failed = await(fetch_remote_freshness(nowhere));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HEAD " + nowhere);
  EXPECT_EQ(failed.error().causes().at(0), "error sending request for url (" + nowhere + ")");

  auto unparsable = await(fetch_remote_freshness("not a url"));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "HEAD not a url");
  EXPECT_EQ(unparsable.error().causes().at(0), "builder error for url (not a url)");
}

}  // namespace
}  // namespace ravelin::version::update
