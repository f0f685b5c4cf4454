/*
 * Checks ForgejoServer against fixed expectations: the listing's order, descriptions and
 * reserialized schemas, catalogue order and lookup, server info, refused calls, and base URL
 * parsing. make_server builds a server on an example host. call runs call_tool on its own
 * io_context until the coroutine finishes, so each outcome is read synchronously. The refused
 * calls end before any tool runs, so they need no client resolution.
 */
#include "server/forgejo_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

namespace ravelin::server {
namespace {

namespace json = boost::json;

// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void.
ForgejoServer make_server() {
  auto server = ForgejoServer::from_host("https://forge.example/");
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

// io.run returns once the spawned coroutine completes, so future.get does not wait. An exception
// thrown by call_tool would be rethrown by get.
std::expected<std::string, mcp::ErrorObject> call(const ForgejoServer& server, std::string name,
                                                  std::optional<json::object> arguments) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, server.call_tool(std::move(name), std::move(arguments)),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

// The expected names are in bytewise order. Schemas are compared after a parse and serialize round
// trip, so the catalogue text must already be in its serialized form.
TEST(ForgejoServerTest, ToolsListIsSortedWithExactSchemas) {
  const auto tools = make_server().list_tools();
  struct Expected {
    std::string_view name, description, schema;
  };
  const std::vector<Expected> expected = {
      {"get_issue", "Fetch a single issue by its number within a repository.",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"index":{"description":"Issue number within the repository.","format":"int64","type":"integer"},"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"}},"required":["owner","repo","index"],"title":"IssueParams","type":"object"})"},
      {"get_repo", "Fetch a repository's metadata by owner and name.",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"}},"required":["owner","repo"],"title":"RepoParams","type":"object"})"},
      {"list_issues", "List issues in a repository. `state` is open|closed|all (default open).",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},"repo":{"description":"Repository name.","type":"string"},"state":{"default":null,"description":"Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.","type":["string","null"]}},"required":["owner","repo"],"title":"ListIssuesParams","type":"object"})"},
      {"whoami", "Return the authenticated user for the configured Forgejo host.",
       R"({"properties":{},"type":"object"})"},
  };
  // Asserted first so that indexing expected[i] stays in range.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(tools[i].name, expected[i].name);
    EXPECT_EQ(tools[i].description, expected[i].description);
    EXPECT_EQ(json::serialize(tools[i].input_schema), expected[i].schema);
    EXPECT_FALSE(tools[i].supports_tasks);
  }
}

// tool_router keeps registration order while list_tools is sorted. Every listed name must resolve
// through get_tool to the same schema, while a near miss ("get_issues") and the empty name resolve
// to nothing.
TEST(ForgejoServerTest, CatalogueKeepsRegistrationOrderAndGetToolFindsEachEntry) {
  const auto server = make_server();
  std::vector<std::string_view> names;
  for (const auto& entry : ForgejoServer::tool_router()) names.push_back(entry.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"whoami", "get_repo", "list_issues", "get_issue"}));
  for (const auto& tool : server.list_tools()) {
    auto found = server.get_tool(tool.name);
    ASSERT_TRUE(found.has_value()) << tool.name;
    EXPECT_EQ(json::serialize(found->input_schema), json::serialize(tool.input_schema));
  }
  EXPECT_FALSE(server.get_tool("get_issues").has_value());
  EXPECT_FALSE(server.get_tool("").has_value());
}

TEST(ForgejoServerTest, ServerInfo) {
  const auto info = make_server().server_info();
  EXPECT_EQ(info.name, "ravelin");
  // Depends on the value RAVELIN_VERSION is compiled with.
  EXPECT_EQ(info.version, "0.1.0");
  EXPECT_EQ(json::serialize(info.capabilities), R"({"tools":{}})");
  EXPECT_EQ(info.instructions,
            "Forgejo operations for the host set by FORGEJO_HOST. Credentials are read from the "
            "tkl CLI's keys.json. Tools: whoami, get_repo, list_issues, get_issue.");
}

// Covers each refusal path: an unknown name, including a case variant of a real one; absent
// arguments treated as an empty object; a missing required field; and a wrongly typed value. Each
// ends in kInvalidParams.
TEST(ForgejoServerTest, RefusedCallsAnswerInvalidParams) {
  const auto server = make_server();
  struct Case {
    std::string name;
    std::optional<std::string_view> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"delete_repo", std::nullopt, "tool not found"},
      {"Whoami", R"({})", "tool not found"},
      {"get_repo", std::nullopt, "failed to deserialize parameters: missing field `owner`"},
      {"get_issue", R"({"owner":"o","repo":"r"})",
       "failed to deserialize parameters: missing field `index`"},
      {"get_issue", R"({"owner":"o","repo":"r","index":"7"})",
       R"(failed to deserialize parameters: invalid type: string "7", expected i64)"},
      {"list_issues", R"({"owner":"o","repo":"r","state":true})",
       "failed to deserialize parameters: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::object> arguments;
    // A case without arguments stays nullopt, which exercises call_tool's substitution of an empty
    // object.
    if (c.arguments) arguments = json::parse(*c.arguments).as_object();
    auto outcome = call(server, c.name, std::move(arguments));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (mcp::ErrorObject{mcp::kInvalidParams, c.message}));
  }
}

// Shows the URL parser's normalization: scheme and host lower-cased, the default port 443 dropped,
// and "/" added for an empty path. Unset yields kDefaultBaseUrl, while relative, host-less and
// out-of-range inputs fail.
TEST(ForgejoServerTest, FromHostParsesTheBaseUrl) {
  struct Case {
    std::optional<std::string_view> host;
    std::expected<std::string, std::string> expected;  // href or the error message
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::string(kDefaultBaseUrl)},
      {"HTTPS://Forge.Example:443/sub", "https://forge.example/sub"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
      {"example.com", std::unexpected("relative URL without a base")},
      // Set but empty is parsed, not replaced by the default.
      {"", std::unexpected("relative URL without a base")},
      {"https://", std::unexpected("empty host")},
      {"https://h:99999", std::unexpected("invalid port number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<unset>"));
    auto server = ForgejoServer::from_host(c.host);
    if (c.expected) {
      ASSERT_TRUE(server.has_value()) << server.error().message();
      EXPECT_EQ(server->base_url().href(), *c.expected);
    } else {
      ASSERT_FALSE(server.has_value());
      EXPECT_EQ(server.error().message(), c.expected.error());
      // Parse failures carry the description alone, with no causes.
      EXPECT_TRUE(server.error().causes().empty());
    }
  }
}

}  // namespace
}  // namespace ravelin::server
