/*
 * Tests tkl-core in two ways. One table checks the exact target that each *_request function forms
 * against a base URL that has a path. Another test runs every operation through a real client
 * against a local fake server and compares each decoded record, written back as JSON, with an
 * expected fixture file. run drives each awaitable to completion on its own io_context, and
 * fixture reads files from the test-data directory.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "tkl-core/issues.hpp"
#include "tkl-core/repo.hpp"
#include "tkl-core/user.hpp"

namespace tkl {
namespace {

// Turns a request into one comparable string: the refusal text, the forming error, or the formed
// URL without its origin. The expected targets show that the base's "/sub/" path does not appear,
// and that a trailing '?' is present even with no query.
std::string target_of(const std::expected<forgejo::RequestDescription, forgejo::ForgeError>& r) {
  if (!r) return "refused: " + forgejo::display(r.error());
  auto base = url::Url::parse("https://forge.example/sub/");
  auto formed = forgejo::form_url(*base, *r);
  if (!formed) return "unformed: " + forgejo::display(formed.error());
  return formed->substr(std::string_view("https://forge.example").size());
}

// The cases cover a space and '/' in the owner becoming %20 and %2F, while ". - _ ~" are kept.
// They also cover "." and ".." being refused with their role named, negative and minimum int64
// indexes, each state value, and non-ASCII bytes being percent-encoded one byte at a time.
TEST(Requests, EachOperationFormsItsTarget) {
  struct Case {
    std::expected<forgejo::RequestDescription, forgejo::ForgeError> request;
    std::string_view target;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {user::current_request(), "/api/v1/user?"},
      {repo::get_request("octo cat/x", "a.b-c_d~"), "/api/v1/repos/octo%20cat%2Fx/a.b-c_d~?"},
      {repo::get_request("..", "r"), R"(refused: owner ".." cannot be sent: "." and ".." would )"
                                     R"(change the request path)"},
      {issues::get_request("o", "r", 7), "/api/v1/repos/o/r/issues/7?"},
      {issues::get_request("o", "r", -1), "/api/v1/repos/o/r/issues/-1?"},
      {issues::get_request("o", "r", kMin), "/api/v1/repos/o/r/issues/-9223372036854775808?"},
      {issues::get_request("o", ".", 1), R"(refused: repository "." cannot be sent: "." and )"
                                         R"(".." would change the request path)"},
      {issues::list_request("o", "r", issues::State::kOpen), "/api/v1/repos/o/r/issues?state=open"},
      {issues::list_request("o", "r", issues::State::kClosed),
       "/api/v1/repos/o/r/issues?state=closed"},
      {issues::list_request("\xC3\xBC", "r", issues::State::kAll),
       "/api/v1/repos/%C3%BC/r/issues?state=all"},
  };
  // Every case is checked even after one fails, since EXPECT_EQ does not stop the loop.
  for (const auto& c : cases) EXPECT_EQ(target_of(c.request), c.target);
}

// Runs one awaitable to completion on a fresh io_context. The completion handler rethrows any
// exception, so a throw inside the coroutine surfaces from io.run() in the test. out is set once
// run() returns after normal completion.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each operation through a real client: the record decoded from the answer is written back
// exactly, and a list answer is held to its x-total-count.
TEST(Operations, DecodeWhatForgejoAnswers) {
  // Global HTTP setup happens before any client is created.
  http::global_init();
  test_support::FakeHttpServer forge;
  forge.route("GET", "/api/v1/user?", test_support::FakeResponse::json(200, fixture("user.json")));
  forge.route("GET", "/api/v1/repos/octo/hello-world?",
              test_support::FakeResponse::json(200, fixture("repository.json")));
  forge.route("GET", "/api/v1/repos/octo/hello-world/issues/7?",
              test_support::FakeResponse::json(200, fixture("issue.json")));
  auto list_answer = test_support::FakeResponse::json(200, fixture("issues.json"));
  // The closed-state route answers with an X-Total-Count of "2", which perform checks because
  // list_page asks for kCheck.
  list_answer.headers.push_back({"X-Total-Count", "2"});
  forge.route("GET", "/api/v1/repos/octo/hello-world/issues?state=closed", list_answer);
  // The all-state route gets the same body with the header changed to "two", which is not a count,
  // so the request at 424 must fail as a malformed response.
  list_answer.headers.back().value = "two";
  forge.route("GET", "/api/v1/repos/octo/hello-world/issues?state=all", list_answer);

  // The base carries "/sub/path" while the routes are registered without it, and the operations
  // are still expected to succeed.
  const auto base = url::Url::parse(forge.base_url() + "/sub/path").value();
  // Auth::none() sends no credentials; the fake server does not check any.
  const auto client = forgejo::ForgejoClient::create(forgejo::Auth::none(), base).value();

  auto user = run(user::get_current(client));
  ASSERT_TRUE(user.has_value()) << user.error().render();
  EXPECT_EQ(forgejo::to_json(*user), fixture("whoami.expected.txt"));

  auto repository = run(repo::get(client, "octo", "hello-world"));
  ASSERT_TRUE(repository.has_value()) << repository.error().render();
  EXPECT_EQ(forgejo::to_json(*repository), fixture("get_repo.expected.txt"));

  auto issue = run(issues::get(client, "octo", "hello-world", 7));
  ASSERT_TRUE(issue.has_value()) << issue.error().render();
  EXPECT_EQ(forgejo::to_json(*issue), fixture("get_issue.expected.txt"));

  auto list = run(issues::list_page(client, "octo", "hello-world", issues::State::kClosed));
  ASSERT_TRUE(list.has_value()) << list.error().render();
  EXPECT_EQ(forgejo::to_json(*list), fixture("list_issues.expected.txt"));

  auto miscounted = run(issues::list_page(client, "octo", "hello-world", issues::State::kAll));
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_EQ(miscounted.error().message(), forgejo::kMalformedResponseText);

  // A body the decoder refuses keeps the decoder's reason among the causes only.
  forge.route("GET", "/api/v1/repos/octo/broken?", test_support::FakeResponse::json(200, "{}"));
  auto broken = run(repo::get(client, "octo", "broken"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), forgejo::kMalformedResponseText);
  // The user-facing message is the generic malformed-response text, and the decoder's own reason
  // appears only among the causes.
  EXPECT_FALSE(broken.error().causes().empty());
}

}  // namespace
}  // namespace tkl
