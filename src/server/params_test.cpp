/*
 * Table-driven checks of the parameter decoders, each pairing an arguments text with the record or
 * exact message expected. They pin the rules clients match on: how each refused JSON kind is
 * described, the int64 range edge, type errors found before missing fields, null versus absent for
 * state, and undeclared members being ignored.
 */
#include "server/params.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace ravelin::server {
namespace {

// The text must be a JSON object, since as_object is applied to the parse result.
boost::json::object object(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(ParamsTest, IssueParamsDecodeOrFailWithTheDecoderText) {
  struct Case {
    std::string_view arguments;
    std::expected<IssueParams, std::string> expected;
  };
  // The second case shows that member order and extra members do not matter, and
  // 9223372036854775807 is the largest index accepted. The number one past it gives "invalid
  // value", while one past the uint64 range parses as a double and gives "invalid type: floating
  // point". The string case shows base::quote_string escaping quotes, backslashes and control
  // characters.
  const std::vector<Case> cases = {
      {R"({"owner":"o","repo":"r","index":7})", IssueParams{"o", "r", 7}},
      {R"({"index":-3,"repo":"r","owner":"o","extra":[1]})", IssueParams{"o", "r", -3}},
      {R"({"owner":"o","repo":"r","index":9223372036854775807})",
       IssueParams{"o", "r", 9223372036854775807}},
      {R"({"owner":"o","repo":"r"})", std::unexpected("missing field `index`")},
      {R"({})", std::unexpected("missing field `owner`")},
      {R"({"index":1})", std::unexpected("missing field `owner`")},
      {R"({"owner":"o","repo":"r","index":"7"})",
       std::unexpected(R"(invalid type: string "7", expected i64)")},
      {R"({"owner":"o","repo":"r","index":"a\"b\\c\nd\u0001"})",
       std::unexpected(R"(invalid type: string "a\"b\\c\nd\u{1}", expected i64)")},
      {R"({"owner":"o","repo":"r","index":1.5})",
       std::unexpected("invalid type: floating point `1.5`, expected i64")},
      {R"({"owner":"o","repo":"r","index":1e3})",
       std::unexpected("invalid type: floating point `1000.0`, expected i64")},
      {R"({"owner":"o","repo":"r","index":1e20})",
       std::unexpected("invalid type: floating point `1e20`, expected i64")},
      {R"({"owner":"o","repo":"r","index":-0.00012})",
       std::unexpected("invalid type: floating point `-0.00012`, expected i64")},
      {R"({"owner":"o","repo":"r","index":18446744073709551616})",
       std::unexpected("invalid type: floating point `1.8446744073709552e19`, expected i64")},
      {R"({"owner":"o","repo":"r","index":9223372036854775808})",
       std::unexpected("invalid value: integer `9223372036854775808`, expected i64")},
      {R"({"owner":"o","repo":"r","index":null})",
       std::unexpected("invalid type: null, expected i64")},
      {R"({"owner":"o","repo":"r","index":true})",
       std::unexpected("invalid type: boolean `true`, expected i64")},
      {R"({"owner":"o","repo":"r","index":[]})",
       std::unexpected("invalid type: sequence, expected i64")},
      {R"({"owner":"o","repo":"r","index":{}})",
       std::unexpected("invalid type: map, expected i64")},
      // A type error is found before a missing member is noticed.
      {R"({"owner":5})", std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"owner":"o","repo":false,"index":1})",
       std::unexpected("invalid type: boolean `false`, expected a string")},
      {R"({"owner":null,"repo":"r","index":1})",
       std::unexpected("invalid type: null, expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Compares whole std::expected values, relying on the records' defaulted ==.
    EXPECT_EQ(decode_issue_params(object(c.arguments)), c.expected);
  }
}

TEST(ParamsTest, ListIssuesStateTakesStringOrNull) {
  struct Case {
    std::string_view arguments;
    std::expected<ListIssuesParams, std::string> expected;
  };
  // Absent and null both leave state empty, while an empty string and "OPEN" are kept verbatim
  // without case folding. A number is refused, and a missing repo is still reported when state is
  // present.
  const std::vector<Case> cases = {
      {R"({"owner":"o","repo":"r"})", ListIssuesParams{"o", "r", std::nullopt}},
      {R"({"owner":"o","repo":"r","state":null})", ListIssuesParams{"o", "r", std::nullopt}},
      {R"({"owner":"o","repo":"r","state":""})", ListIssuesParams{"o", "r", ""}},
      {R"({"owner":"o","repo":"r","state":"OPEN"})", ListIssuesParams{"o", "r", "OPEN"}},
      {R"({"owner":"o","repo":"r","state":1})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"owner":"o","state":"all"})", std::unexpected("missing field `repo`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(decode_list_issues_params(object(c.arguments)), c.expected);
  }
}

TEST(ParamsTest, RepoParamsIgnoreUndeclaredMembers) {
  // index and state are not declared for RepoParams, so their wrong types are never checked. The
  // non-ASCII owner passes through unchanged.
  EXPECT_EQ(decode_repo_params(object(R"({"owner":"ö","repo":"r","index":"x","state":5})")),
            (RepoParams{"ö", "r"}));
  const std::expected<RepoParams, std::string> missing = std::unexpected("missing field `owner`");
  EXPECT_EQ(decode_repo_params(object(R"({"repo":"r"})")), missing);
}

}  // namespace
}  // namespace ravelin::server
