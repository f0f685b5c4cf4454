#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tkl-core/issues.hpp"
#include "tkl-core/repo.hpp"
#include "tkl-core/user.hpp"

namespace tkl {
namespace {

std::string target_of(const std::expected<forgejo::RequestDescription, forgejo::ForgeError>& r) {
  if (!r) return "refused: " + forgejo::display(r.error());
  auto base = url::Url::parse("https://forge.example/sub/");
  auto formed = forgejo::form_url(*base, *r);
  if (!formed) return "unformed: " + forgejo::display(formed.error());
  return formed->substr(std::string_view("https://forge.example").size());
}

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
  for (const auto& c : cases) EXPECT_EQ(target_of(c.request), c.target);
}

}  // namespace
}  // namespace tkl
