// The short route for URLs already in normal form must give exactly the record the general
// parser gives, and must step aside for anything the general parser would change or refuse.

#include <gtest/gtest.h>

#include <string>

#include "url/normal_form.hpp"
#include "url/url.hpp"

namespace url {
namespace {

// Url's operator== compares only href_, so each getter, both offsets, the host kind, the flags and
// the origin are compared one by one. The input is streamed with each so that a failure names its
// case.
void expect_same_record(const Url& fast, const Url& general, std::string_view input) {
  EXPECT_EQ(fast.href(), general.href()) << input;
  EXPECT_EQ(fast.scheme(), general.scheme()) << input;
  EXPECT_EQ(fast.username(), general.username()) << input;
  EXPECT_EQ(fast.password(), general.password()) << input;
  EXPECT_EQ(fast.host(), general.host()) << input;
  EXPECT_EQ(fast.port(), general.port()) << input;
  EXPECT_EQ(fast.path(), general.path()) << input;
  EXPECT_EQ(fast.query(), general.query()) << input;
  EXPECT_EQ(fast.fragment(), general.fragment()) << input;
  EXPECT_EQ(fast.host_kind(), general.host_kind()) << input;
  EXPECT_EQ(fast.has_opaque_path(), general.has_opaque_path()) << input;
  EXPECT_EQ(fast.is_special(), general.is_special()) << input;
  EXPECT_EQ(fast.host_start(), general.host_start()) << input;
  EXPECT_EQ(fast.path_end(), general.path_end()) << input;
  EXPECT_EQ(fast.origin(), general.origin()) << input;
}

TEST(UrlNormalForm, AgreesWithTheGeneralParserOnForgeUrls) {
  struct Case {
    std::string_view input;
    bool short_route;  // whether the input is expected to take it
  };
  const Case cases[] = {
      // As Forgejo writes them.
      {"https://forge.example.org/api/v1/repos/acme/widgets/issues/500", true},
      {"https://forge.example.org/acme/widgets/issues/12#issuecomment-7", true},
      {"https://forge.example.org/avatars/3e8", true},
      {"https://forge.example.org/avatars/3e8?size=80", true},
      {"https://forge.example.org/am%C3%A9lie", true},
      {"https://forge.example.org/acme/widgets.git", true},
      {"https://forge.example.org/", true},
      {"https://forge.example.org", true},  // written with its "/" path
      {"http://localhost:3000/acme/widgets", false},
      {"http://forge.internal/user/settings?tab=keys&x=1#top", true},
      {"https://sub_domain.example.org/a//b/", true},
      {"https://xn--mnchen-3ya.example/x", true},
      {"https://a.b-c.d1/x~y/(z)/$1,2;3=4@5:6", true},
      {"https://forge.example.org/.well-known/x", true},
      {"https://forge.example.org/a%2Fb", true},
      {"https://forge.example.org/q?a='b'", false},  // ' is encoded in special queries
      {"https://forge.example.org/q?a=b?c", true},
      {"https://forge.example.org/f#a#b?c", true},
      // Forms the general parser rewrites or refuses.
      {"https://Forge.Example.org/x", false},
      {"HTTPS://forge.example.org/x", false},
      {"https://user:pw@forge.example.org/x", false},
      {"https://forge.example.org:443/x", false},
      {"https://forge.example.org:8443/x", false},
      {"https://forge.example.org/a/../b", false},
      {"https://forge.example.org/a/./b", false},
      {"https://forge.example.org/a/%2e%2E/b", false},
      {"https://forge.example.org/a/%2e", false},
      {"https://forge.example.org/a b", false},
      {"https://forge.example.org/a\\b", false},
      {"https://forge.example.org/a\"b", false},
      {"https://forge.example.org/a{b}", false},
      {"https://forge.example.org/amélie", false},
      {"https://forge.example.org/f#a b", false},
      {"https://forge.example.org/q?a<b", false},
      {" https://forge.example.org/x", false},
      {"https://forge.example.org/x ", false},
      {"https://forge.exa\tmple.org/x", false},
      {"https://forge.example.org?q", false},
      {"https://forge.example.org#f", false},
      {"https:forge.example.org/x", false},
      {"https:///forge.example.org/x", false},
      {"https://127.0.0.1/x", false},
      {"https://0x7f.1/x", false},
      {"https://a.123/x", false},
      {"https://a.0x1f./x", false},
      {"https://a.b.1x/x", true},  // not a number: a domain
      {"https://a..b/x", true},
      {"https://./x", true},
      {"https://a%41/x", false},
      {"https://[::1]/x", false},
      {"https://exa mple.org/", false},
      {"http://forge.example.org", true},
      {"ssh://git@forge.example.org/acme/widgets.git", false},
      {"mailto:someone@example.org", false},
  };
  // Counts the accepted cases, so the test also fails if the short route declines nearly
  // everything; 20 cases are marked true.
  int short_routes = 0;
  for (const Case& c : cases) {
    const std::optional<Url> fast = detail::parse_normal_http(c.input);
    // A case accepted against its mark is still compared below, so a wrong acceptance also shows
    // any record difference.
    EXPECT_EQ(fast.has_value(), c.short_route) << c.input;
    if (!fast) continue;
    ++short_routes;
    // Parsed with no base. The ASSERT ends the test at the first accepted input the general parser
    // refuses, since there is then no record to compare.
    const std::expected<Url, ParseError> general = detail::parse_general(c.input, nullptr);
    ASSERT_TRUE(general) << c.input << " is refused by the general parser";
    expect_same_record(*fast, *general, c.input);
  }
  EXPECT_GT(short_routes, 10);
}

TEST(UrlNormalForm, ParseGivesTheSameRecordWhicheverRouteWithABase) {
  const std::expected<Url, ParseError> base = Url::parse("https://other.example/base/dir/");
  ASSERT_TRUE(base);
  for (std::string_view input : {"https://forge.example.org/acme?x#y", "http://forge.example.org",
                                 "https://forge.example.org/a/b/"}) {
    // The ASSERT above makes &*base valid here.
    const std::expected<Url, ParseError> via_parse = Url::parse(input, &*base);
    const std::expected<Url, ParseError> general = detail::parse_general(input, &*base);
    ASSERT_TRUE(via_parse && general) << input;
    expect_same_record(*via_parse, *general, input);
  }
}

}  // namespace
}  // namespace url
