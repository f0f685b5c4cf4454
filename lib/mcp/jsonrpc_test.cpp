#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace mcp {
namespace {

namespace json = boost::json;

struct ParseCase {
  std::string_view text;
  std::string_view kind;  // "request", "notification", "response" or "failure"
  std::string_view id;    // id_key of the id read, "" when none
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ClassifiesAndKeepsTheId) {
  const ParseCase& c = GetParam();
  auto parsed = parse_message(c.text);
  std::string kind;
  std::string id;
  if (!parsed) {
    kind = "failure";
    if (parsed.error().id) id = id_key(*parsed.error().id);
    EXPECT_FALSE(parsed.error().error.empty());
  } else if (auto* request = std::get_if<Request>(&*parsed)) {
    kind = "request";
    id = id_key(request->id);
  } else if (std::holds_alternative<Notification>(*parsed)) {
    kind = "notification";
  } else {
    kind = "response";
    const auto& response = std::get<Response>(*parsed);
    if (response.id) id = id_key(*response.id);
  }
  EXPECT_EQ(kind, c.kind) << c.text;
  EXPECT_EQ(id, c.id) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseTest,
    ::testing::Values(
        ParseCase{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request", "1"},
        ParseCase{R"({"jsonrpc":"2.0","id":"1","method":"ping"})", "request", R"("1")"},
        ParseCase{R"({"jsonrpc":"2.0","id":-7,"method":"ping","params":{}})", "request", "-7"},
        ParseCase{R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})", "request",
                  "18446744073709551615"},
        ParseCase{R"({"jsonrpc":"2.0","id":1,"method":"x","params":null})", "request", "1"},
        ParseCase{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "notification", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":4,"result":{}})", "response", "4"},
        ParseCase{R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})", "response",
                  ""},
        // Faults: the id is kept whenever it could be read.
        ParseCase{"not json", "failure", ""},
        ParseCase{R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "failure", ""},
        ParseCase{R"({"id":1,"method":"ping"})", "failure", "1"},
        ParseCase{R"({"jsonrpc":"1.0","id":"a","method":"ping"})", "failure", R"("a")"},
        ParseCase{R"({"jsonrpc":2.0,"id":1,"method":"ping"})", "failure", "1"},
        ParseCase{R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", "failure", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "failure", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":true,"method":"ping"})", "failure", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":3,"method":5})", "failure", "3"},
        ParseCase{R"({"jsonrpc":"2.0","id":3,"method":"x","params":"s"})", "failure", "3"},
        ParseCase{R"({"jsonrpc":"2.0","id":3})", "failure", "3"},
        ParseCase{R"({"jsonrpc":"2.0","result":{}})", "failure", ""},
        ParseCase{R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":1,"message":""}})",
                  "failure", "3"},
        ParseCase{R"({"jsonrpc":"2.0","id":3,"error":{"code":"x","message":""}})", "failure", "3"},
        ParseCase{R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", "failure", ""}));

TEST(JsonWriter, WritesCompactJsonInMemberOrder) {
  struct Case {
    std::string_view input;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{}})", R"({"b":1,"a":[true,false,null],"c":{}})"},
      {R"("tab\tquote\"back\\ctl\u0001 /é")", R"("tab\tquote\"back\\ctl\u0001 /é")"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.5", "2.5"},
      {"1e300", "1e+300"},
      {"[ 1 , { \"k\" : \"v\" } ]", R"([1,{"k":"v"}])"},
  };
  for (const Case& c : cases) {
    std::string written = to_json(json::parse(c.input));
    EXPECT_EQ(written, c.written) << c.input;
    // Whatever is written must read back as the same value.
    EXPECT_EQ(json::parse(written), json::parse(c.input)) << c.input;
  }
}

TEST(JsonWriter, OutgoingMessagesKeepTheIdType) {
  EXPECT_EQ(result_message(json::value(1), json::object()),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(result_message(json::value("1"), json::object()),
            R"({"jsonrpc":"2.0","id":"1","result":{}})");
  json::value id("x");
  EXPECT_EQ(error_message(&id, ErrorObject{kMethodNotFound, "a\"b"}),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"a\"b"}})");
  EXPECT_EQ(error_message(nullptr, ErrorObject{kParseError, "Parse error"}),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  EXPECT_NE(id_key(json::value(1)), id_key(json::value("1")));
}

TEST(Describe, RendersEachKindAsJson) {
  for (std::string_view text : {
           R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}})",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","id":"r","result":{"a":1}})",
           R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"m"}})",
       }) {
    auto parsed = parse_message(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(describe(*parsed), text);
  }
}

}  // namespace
}  // namespace mcp
