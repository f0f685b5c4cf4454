/*
 * Table-driven tests for the forge request layer: most tests loop over a case array, call one free
 * function (name_segment, repo_path, form_url, judge, check_total_count or to_report) and compare
 * the result, or its display text, with an expected string. Nothing is sent over the network;
 * answers are built in place as http::Response values. The tests fix the wire form of paths and
 * URLs, how statuses and bodies map to forge errors, and the exact texts an MCP client would see.
 */
#include "rest-client/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace forgejo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parses a base URL for a case; a parse failure is recorded against the offending text so the
// failing case can be identified.
url::Url parse_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// ---- Path forming ----------------------------------------------------------------------------

TEST(NameSegment, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string_view in, out;
  };
  // Letters, digits and "-._~" pass through unchanged and every other byte becomes %XX. The '%' in
  // "%2e" is itself encoded to %25, giving "%252e", so the server cannot decode it back into a
  // dot. An empty name is accepted and yields an empty segment.
  const Case cases[] = {
      {"octo cat", "octo%20cat"},
      {"a/b", "a%2Fb"},
      {"na\xC3\xAFve", "na%C3%AFve"},  // non-ASCII: each UTF-8 byte, upper-case hex
      {"-._~", "-._~"},
      {"Repo_1.2-x~", "Repo_1.2-x~"},
      {"%2e", "%252e"},  // an encoded dot must not become a dot segment
      {"...", "..."},    // only exactly "." and ".." are special
      {"a?b#c", "a%3Fb%23c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto segment = name_segment(c.in, "owner");
    ASSERT_TRUE(segment.has_value()) << c.in;
    EXPECT_EQ(*segment, c.out) << c.in;
  }
}

// Goes through repo_path rather than name_segment, so the refusal must also carry the right role
// ("owner" or "repository") for the position of the bad name.
TEST(NameSegment, RefusesDotSegmentsInEitherPosition) {
  struct Case {
    std::string_view owner, repo, role, value;
  };
  const Case cases[] = {
      {"..", "repo", "owner", ".."},
      {".", "repo", "owner", "."},
      {"owner", "..", "repository", ".."},
      {"owner", ".", "repository", "."},
  };
  for (const auto& c : cases) {
    auto path = repo_path(c.owner, c.repo);
    ASSERT_FALSE(path.has_value()) << c.owner << "/" << c.repo;
    const auto* refused = std::get_if<RefusedName>(&path.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->role, c.role);
    EXPECT_EQ(refused->value, c.value);
    // The display text quotes the role and the refused value, then states why the name cannot be
    // sent.
    EXPECT_EQ(display(path.error()),
              std::string(c.role) + " \"" + std::string(c.value) +
                  "\" cannot be sent: \".\" and \"..\" would change the request path");
  }
  // A dot inside a longer name is kept as is, while the space is still encoded.
  EXPECT_EQ(repo_path("octo cat", "a.b").value(), "/api/v1/repos/octo%20cat/a.b");
}

// ---- URL forming -----------------------------------------------------------------------------

TEST(FormUrl, ResolvesAgainstTheBaseAndAlwaysOpensTheQuery) {
  struct Case {
    std::string_view base;
    RequestDescription request;
    std::string_view url;
  };
  // Every formed URL ends in "?" even with no query. The base's path, query and fragment are
  // dropped, while userinfo and port are kept. Query values are form-encoded: a space becomes '+',
  // '&' becomes %26 and '=' becomes %3D. Parameters appear as the query pairs, then page, then
  // limit. A limit of 0 is still emitted because the optional is set; an unset page is left out.
  const std::vector<Case> cases = {
      {"https://forge.example", {.path = "/api/v1/user"}, "https://forge.example/api/v1/user?"},
      // A sub-path base still sends the API path at the host root; its query and fragment go.
      {"https://forge.example/sub/dir/?x=1#top",
       {.path = "/api/v1/user"},
       "https://forge.example/api/v1/user?"},
      {"http://me:pw@127.0.0.1:8080/forgejo",
       {.path = "/api/v1/repos/a/b"},
       "http://me:pw@127.0.0.1:8080/api/v1/repos/a/b?"},
      {"https://forge.example/",
       {.path = "/api/v1/repos/a/b/issues", .query = {{"state", "closed"}}},
       "https://forge.example/api/v1/repos/a/b/issues?state=closed"},
      {"https://forge.example/",
       {.path = "/x", .query = {{"q", "a b&c=d"}, {"k", "\xC3\xA9"}}},
       "https://forge.example/x?q=a+b%26c%3Dd&k=%C3%A9"},
      {"https://forge.example/",
       {.path = "/x", .query = {{"state", "all"}}, .page = 2, .limit = 50},
       "https://forge.example/x?state=all&page=2&limit=50"},
      {"https://forge.example/", {.path = "/x", .limit = 0}, "https://forge.example/x?limit=0"},
  };
  for (const auto& c : cases) {
    const auto base = parse_url(c.base);
    auto formed = form_url(base, c.request);
    ASSERT_TRUE(formed.has_value()) << c.base << " " << c.request.path;
    EXPECT_EQ(*formed, c.url);
  }
}

// A mailto: base has no hierarchical path to resolve against, so forming fails. The display text
// joins the base href and the request path into the URL it names.
TEST(FormUrl, BaseWithoutHierarchicalPathIsABuilderError) {
  const auto base = parse_url("mailto:someone@forge.example");
  auto formed = form_url(base, {.path = "/api/v1/user"});
  ASSERT_FALSE(formed.has_value());
  EXPECT_EQ(display(formed.error()),
            "builder error for url (mailto:someone@forge.example/api/v1/user)");
}

// ---- Status judging --------------------------------------------------------------------------

constexpr ErrorStatus kUserStatuses[] = {{401, ApiErrorKind::kUnauthorized},
                                         {403, ApiErrorKind::kAccessDenied}};
// The three tables mirror operations that know different statuses. 404 counts as an API error only
// where it is listed, and as an unexpected status elsewhere.
constexpr ErrorStatus kRepoStatuses[] = {{404, ApiErrorKind::kNotFound}};
constexpr ErrorStatus kListStatuses[] = {{404, ApiErrorKind::kNotFound},
                                         {422, ApiErrorKind::kValidationFailed}};

// A status listed for the operation needs Forgejo's error object: "{}" or a null message gives the
// bare kind text, and an empty message keeps ": " with nothing after it. Extra members, even
// nested ones, and surrounding white space are accepted. An empty body, HTML, an array, wrongly
// typed members or trailing text give the malformed text. An unlisted status reports its reason
// phrase, and 599 has none, which leaves a trailing space. Only 200 passes, so 201 and 204 fail
// too.
TEST(Judge, MapsEachStatusToItsDisplayText) {
  struct Case {
    std::span<const ErrorStatus> statuses;
    int status;
    std::string body;
    std::string_view text;  // empty: success
  };
  const std::string kMalformed(kMalformedResponseText);
  const std::vector<Case> cases = {
      {kRepoStatuses, 200, "anything", ""},
      {kRepoStatuses, 404, R"({"message":"The target couldn't be found.","url":"https://f/api"})",
       "not found: The target couldn't be found."},
      {kRepoStatuses, 404, "{}", "not found"},
      {kRepoStatuses, 404, R"({"message":null,"url":null,"errors":null})", "not found"},
      {kRepoStatuses, 404, R"({"errors":["a","b"],"extra":{"deep":[1,2]}})", "not found"},
      {kRepoStatuses, 404, R"(  {"message":""}  )", "not found: "},
      {kRepoStatuses, 404, "", kMalformed},
      {kRepoStatuses, 404, "<html>Not Found</html>", kMalformed},
      {kRepoStatuses, 404, "[]", kMalformed},
      {kRepoStatuses, 404, R"({"message":5})", kMalformed},
      {kRepoStatuses, 404, R"({"url":true})", kMalformed},
      {kRepoStatuses, 404, R"({"errors":"x"})", kMalformed},
      {kRepoStatuses, 404, R"({"errors":[1]})", kMalformed},
      {kRepoStatuses, 404, R"({} x)", kMalformed},
      {kRepoStatuses, 401, R"({"message":"token is required"})",
       "unexpected status code 401 Unauthorized"},
      {kRepoStatuses, 500, "", "unexpected status code 500 Internal Server Error"},
      {kRepoStatuses, 599, "", "unexpected status code 599 "},
      {kRepoStatuses, 201, "{}", "unexpected status code 201 Created"},
      {kRepoStatuses, 204, "", "unexpected status code 204 No Content"},
      {kRepoStatuses, 302, "", "unexpected status code 302 Found"},
      {kUserStatuses, 401, R"({"message":"token is required"})", "unauthorized: token is required"},
      {kUserStatuses, 403, R"({"message":null})", "access denied"},
      // `errors` belongs to the 404 body only; elsewhere it is ignored whatever it holds.
      {kUserStatuses, 403, R"({"errors":42})", "access denied"},
      {kUserStatuses, 404, "{}", "unexpected status code 404 Not Found"},
      {kListStatuses, 422, R"({"message":"invalid state","url":"u"})",
       "validation failed: invalid state"},
      {kListStatuses, 404, R"({"message":"GetUserByName"})", "not found: GetUserByName"},
  };
  for (const auto& c : cases) {
    // No headers are set, because judging looks only at status and body.
    http::Response response{.status = c.status, .headers = {}, .body = c.body};
    auto judged = judge(response, c.statuses);
    if (c.text.empty()) {
      EXPECT_TRUE(judged.has_value()) << c.status << " " << c.body;
    } else {
      ASSERT_FALSE(judged.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(display(judged.error()), c.text) << c.status << " " << c.body;
    }
  }
}

// Absence passes and header names match in any case. The value must be an optional sign followed
// by digits, within exactly the signed 64-bit bounds, so 2^63-1 and -2^63 pass and one beyond
// either fails. A lone sign, a doubled sign, surrounding spaces, a fraction and hex are refused.
// Only the first field counts: a good first value masks a bad later one, and a bad first value
// fails even when a good one follows.
TEST(TotalCount, AcceptsOnlySignedDecimalsInRange) {
  struct Case {
    std::vector<http::Header> headers;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"X-Total-Count", "42"}}, true},
      {{{"x-total-count", "0"}}, true},
      {{{"x-total-count", "+7"}}, true},
      {{{"x-total-count", "-7"}}, true},
      {{{"x-total-count", "9223372036854775807"}}, true},
      {{{"x-total-count", "-9223372036854775808"}}, true},
      {{{"x-total-count", "9223372036854775808"}}, false},
      {{{"x-total-count", "-9223372036854775809"}}, false},
      {{{"x-total-count", ""}}, false},
      {{{"x-total-count", "many"}}, false},
      {{{"x-total-count", "+"}}, false},
      {{{"x-total-count", "-"}}, false},
      {{{"x-total-count", "+-1"}}, false},
      {{{"x-total-count", "--1"}}, false},
      {{{"x-total-count", "1 "}}, false},
      {{{"x-total-count", " 1"}}, false},
      {{{"x-total-count", "1.0"}}, false},
      {{{"x-total-count", "0x10"}}, false},
      // Only the first field counts.
      {{{"X-Total-Count", "3"}, {"x-total-count", "word"}}, true},
      {{{"x-total-count", "word"}, {"X-Total-Count", "3"}}, false},
  };
  for (const auto& c : cases) {
    http::Response response{.status = 200, .headers = c.headers, .body = "[]"};
    auto checked = check_total_count(response);
    // The label for a failure message is the first header's value, since that is the field being
    // judged.
    const std::string label = c.headers.empty() ? "(none)" : c.headers.front().value;
    EXPECT_EQ(checked.has_value(), c.ok) << label;
    if (!checked) {
      EXPECT_EQ(display(checked.error()), kMalformedResponseText) << label;
    }
  }
}

// ---- Reports ---------------------------------------------------------------------------------

TEST(ToReport, MessageIsTheDisplayTextAndDetailStaysInCauses) {
  const ForgeError malformed = MalformedResponse{"expected object", "<html>"};
  const auto report = to_report(malformed);
  EXPECT_EQ(report.message(), kMalformedResponseText);
  // A malformed response gives two causes: the decoder detail, then the body prefixed with "body:
  // ".
  EXPECT_THAT(report.causes(), ElementsAre("expected object", "body: <html>"));

  const ForgeError transport = TransportError{
      http::Error{http::ErrorKind::kSend, "http://127.0.0.1:1/api/v1/user?", "Connection refused"}};
  const auto transport_report = to_report(transport);
  // A send failure's message is built from its kind and URL; the OS detail "Connection refused"
  // becomes its only cause.
  EXPECT_EQ(transport_report.message(),
            "error sending request for url (http://127.0.0.1:1/api/v1/user?)");
  EXPECT_THAT(transport_report.causes(), ElementsAre("Connection refused"));

  const ForgeError api = ApiError{ApiErrorKind::kNotFound, "gone"};
  EXPECT_EQ(to_report(api).message(), "not found: gone");
  // An API error carries everything in its message, so it has no causes.
  EXPECT_TRUE(to_report(api).causes().empty());

  // A 5000-byte body is cut to an excerpt under 1200 bytes that still states the full size, which
  // keeps reports bounded whatever the server returned.
  const std::string big(5000, 'x');
  const auto big_report = to_report(ForgeError{MalformedResponse{"d", big}});
  ASSERT_EQ(big_report.causes().size(), 2u);
  EXPECT_LT(big_report.causes()[1].size(), 1200u);
  EXPECT_THAT(big_report.causes()[1], HasSubstr("5000 bytes"));
}

}  // namespace
}  // namespace forgejo
