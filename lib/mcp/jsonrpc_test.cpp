/*
 * Tests the JSON-RPC reading and writing layer and the envelope classification built on it.
 * Parameterised tables feed raw text to parse_message and classify, then compare each row's
 * expectations with the result: the message kind, the id kept (through id_key, so 1 and "1"
 * differ), the error codes and the `_meta` verdicts. Other tests check three things: to_json
 * writes compact text that reads back as the same value, result_message and error_message keep the
 * id's JSON type, and describe renders a parsed message as JSON. The nesting tests build messages
 * around kMaxNestingDepth to check that text nested too deeply fails while its top-level id is
 * still recovered.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "mcp/envelope.hpp"

namespace mcp {
namespace {

namespace json = boost::json;

// One row of the parse table: the raw text and the expected outcome, both given as strings, so one
// table covers every kind of message.
struct ParseCase {
  std::string_view text;
  std::string_view kind;  // "request", "notification", "response" or "failure"
  std::string_view id;    // id_key of the id read, "" when none
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Maps the parse outcome to one of four kind strings and an id string, so each row is checked by
// two string comparisons. A notification has no id, so its id stays empty.
TEST_P(ParseTest, ClassifiesAndKeepsTheId) {
  const ParseCase& c = GetParam();
  auto parsed = parse_message(c.text);
  std::string kind;
  std::string id;
  if (!parsed) {
    kind = "failure";
    // A failure carries an id only when the parser read one before failing. For example, the row
    // without a `jsonrpc` member still keeps id 1.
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
    // A response's id is optional: an error response with id null leaves `id` empty, matching the
    // row that expects "".
    if (response.id) id = id_key(*response.id);
  }
  EXPECT_EQ(kind, c.kind) << c.text;
  EXPECT_EQ(id, c.id) << c.text;
}

// The rows cover integer and string ids (1 gives the key 1, "1" gives the quoted key), a negative
// id, the largest uint64 id, and params as an object or null. Among the failures, a bad `jsonrpc`,
// method or params keeps the id. An id that is fractional, null or boolean is not taken as an id,
// so nothing is kept. A batch array, a response with both result and error, and trailing text all
// fail.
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

// The integer id 1 and the string id "1" must give different messages and different id_key values,
// so an answer can never be matched to the wrong id type. error_message takes a pointer to the id:
// nullptr writes id null, as for a parse error where no id was read.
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

// Each input is already compact, so describe must return it character for character, whichever
// kind of message it is.
TEST(Describe, RendersEachKindAsJson) {
  for (std::string_view text : {
           R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}})",
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"jsonrpc":"2.0","id":"r","result":{"a":1}})",
           R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"m"}})",
       }) {
    auto parsed = parse_message(text);
    // ASSERT rather than EXPECT: describe needs a parsed message, so a parse failure ends the test
    // here.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(describe(*parsed), text);
  }
}

}  // namespace
}  // namespace mcp

namespace mcp {
namespace {

// `[[...]]` nested `depth` levels deep (the message object itself counts as one level).
std::string nested(std::size_t depth) {
  // For example, nested(3) is "[[[]]]", three levels of array.
  return std::string(depth, '[') + std::string(depth, ']');
}

// Builds a tools/call request whose `arguments` is nested(depth - 2), so the whole text reaches
// exactly `depth` levels. With depth 5, the object counts 1, `params` counts 2, and "[[[]]]" adds
// 3. `depth` must be at least 2.
std::string message_with_arguments(std::string_view id, std::size_t depth, bool complete = true) {
  // The message object and `params` take two levels.
  std::string text = std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
                     R"(,"method":"tools/call","params":{"name":"whoami","arguments":)" +
                     nested(depth - 2) + "}}";
  // Removing the last character drops one closing brace and leaves the text unterminated, for the
  // row that reads an id from incomplete text.
  if (!complete) text.pop_back();
  return text;
}

struct DepthCase {
  // Becomes the test's name through the generator at the end of the instantiation.
  std::string name;
  std::string text;
  bool parses;
  std::string_view id;  // id_key kept by a failure, "" when none
};

class NestingTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(NestingTest, DeepMessagesFailWithTheirIdWhereItCanBeRead) {
  const DepthCase& c = GetParam();
  auto parsed = parse_message(c.text);
  // On a mismatch, the parser's error text is printed to show why the text failed.
  ASSERT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : parsed.error().error);
  // Only failures carry an id to check.
  if (c.parses) return;
  EXPECT_EQ(parsed.error().id ? id_key(*parsed.error().id) : "", c.id);
}

// The rows probe the boundary: kMaxNestingDepth parses, and one level more fails while keeping id
// 1. Other rows use a string id with an escaped quote and a depth of a million. One puts the id
// only after the too-deep params, and one puts an `id` inside params that must not be taken as the
// message's id. The rest cover an object id, which is not kept, truncated text, and a message
// wrapped in an array, which has no top-level id.
INSTANTIATE_TEST_SUITE_P(
    Depth, NestingTest,
    ::testing::Values(
        DepthCase{"at_the_limit", message_with_arguments("1", kMaxNestingDepth), true, ""},
        DepthCase{"one_past", message_with_arguments("1", kMaxNestingDepth + 1), false, "1"},
        DepthCase{"string_id", message_with_arguments(R"("a\"b")", kMaxNestingDepth + 1), false,
                  R"("a\"b")"},
        // A million levels: no recursion anywhere reads it.
        DepthCase{"far_past", message_with_arguments("7", 1000000), false, "7"},
        DepthCase{"id_after_the_depth",
                  R"({"jsonrpc":"2.0","params":)" + nested(kMaxNestingDepth) +
                      R"(,"method":"x","id":9})",
                  false, "9"},
        DepthCase{"nested_id_is_not_the_id",
                  R"({"jsonrpc":"2.0","params":{"id":3,"x":)" + nested(kMaxNestingDepth) + "}}",
                  false, ""},
        DepthCase{"object_id", R"({"id":{"a":1},"x":)" + nested(kMaxNestingDepth) + "}", false, ""},
        // The scan reads the id as far as the text goes.
        DepthCase{"truncated", message_with_arguments("1", kMaxNestingDepth + 1, false), false,
                  "1"},
        DepthCase{"array_message", "[" + message_with_arguments("1", kMaxNestingDepth) + "]",
                  false, ""}),
    [](const auto& info) { return info.param.name; });

// Each message is classified once: what it is, whether it is stateless, and the verdicts on its
// `_meta` in the order they apply (a malformed field before an unsupported version).
struct EnvelopeCase {
  // Becomes the test's name through the generator at the end of the instantiation.
  std::string name;
  std::string text;
  int unreadable;     // the code unreadable_error gives, 0 when the text is a message
  bool stateless;
  std::string version;  // "" when none is named as a string
  int malformed;       // the verdicts' codes, 0 for none
  int unsupported;
};

// Wraps the given members in `params._meta` of a tools/list request with id 1. `meta` holds
// members only, without the surrounding braces.
std::string with_meta(std::string_view meta) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)" +
         std::string(meta) + "}}}";
}

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

// Checks each field on its own, then checks that verdict() gives the malformed verdict ahead of
// the unsupported one when both are set.
TEST_P(EnvelopeTest, ClassifiesOnceWithEveryVerdict) {
  const EnvelopeCase& c = GetParam();
  const Envelope envelope = classify(c.text);
  EXPECT_EQ(envelope.message ? 0 : unreadable_error(envelope.message.error()).code, c.unreadable);
  EXPECT_EQ(envelope.stateless, c.stateless);
  EXPECT_EQ(envelope.version.value_or(""), c.version);
  EXPECT_EQ(envelope.malformed ? envelope.malformed->code : 0, c.malformed);
  EXPECT_EQ(envelope.unsupported ? envelope.unsupported->code : 0, c.unsupported);
  // The expected verdict(): malformed if present, else unsupported, else 0.
  const int first = c.malformed ? c.malformed : c.unsupported;
  EXPECT_EQ(envelope.verdict() ? envelope.verdict()->code : 0, first);
}

// The served row includes this member and the malformed_and_unsupported row leaves it out. A
// version without it earns kInvalidParams.
const std::string kCapabilities = R"("io.modelcontextprotocol/clientCapabilities":{})";

// Text that is not JSON gets kParseError, and JSON that is not a message gets kInvalidRequest. A
// message counts as stateless when its `_meta` names a protocol version, even when that version is
// not a string: version_not_a_string is stateless and has no version.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"not_json", "{", kParseError, false, "", 0, 0},
        EnvelopeCase{"json_but_no_message", "[1,2]", kInvalidRequest, false, "", 0, 0},
        EnvelopeCase{"wrong_version_field", R"({"jsonrpc":"1.0","id":1,"method":"x"})",
                     kInvalidRequest, false, "", 0, 0},
        EnvelopeCase{"session_request", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 0,
                     false, "", 0, 0},
        EnvelopeCase{"meta_without_version", with_meta(kCapabilities), 0, false, "", 0, 0},
        EnvelopeCase{"served",
                     with_meta(R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)" +
                               kCapabilities),
                     0, true, "2026-07-28", 0, 0},
        EnvelopeCase{"unsupported",
                     with_meta(R"("io.modelcontextprotocol/protocolVersion":"v999",)" +
                               kCapabilities),
                     0, true, "v999", 0, kUnsupportedProtocolVersion},
        EnvelopeCase{"malformed_and_unsupported",
                     with_meta(R"("io.modelcontextprotocol/protocolVersion":"v999")"), 0, true,
                     "v999", kInvalidParams, kUnsupportedProtocolVersion},
        EnvelopeCase{"version_not_a_string",
                     with_meta(R"("io.modelcontextprotocol/protocolVersion":7,)" + kCapabilities),
                     0, true, "", kInvalidParams, 0},
        EnvelopeCase{"stateless_notification",
                     R"({"jsonrpc":"2.0","method":"notifications/x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                     0, true, "2026-07-28", kInvalidParams, 0}),
    [](const auto& info) { return info.param.name; });

// A request whose `_meta` names no version is not stateless by itself. Once take_as_stateless
// marks it, the missing version field becomes its verdict, with this exact text.
TEST(EnvelopeTest, TakenAsStatelessWithoutAVersionItEarnsTheMissingField) {
  Envelope envelope = classify(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  take_as_stateless(envelope);
  ASSERT_TRUE(envelope.stateless);
  ASSERT_TRUE(envelope.verdict());
  EXPECT_EQ(*envelope.verdict(),
            (ErrorObject{kInvalidParams,
                         "invalid params: missing `_meta` field "
                         "`io.modelcontextprotocol/protocolVersion`"}));
}

}  // namespace
}  // namespace mcp
