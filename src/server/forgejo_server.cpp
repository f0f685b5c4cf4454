/*
 * Builds the server's fixed tool catalogue and answers the MCP handler calls from it. Each
 * catalogue entry pairs a name, a description and schema text with a call function. For tools with
 * parameters, that function is a decode_and_run instantiation, which decodes the arguments into a
 * record and only then runs the tool. Listing and get_tool work from a sorted, parsed copy built
 * once. has_tool and call_tool search the catalogue itself, so both views hold the same four
 * names.
 */
#include "server/forgejo_server.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <utility>

#include "base/unicode.hpp"

#ifndef RAVELIN_VERSION
#error "RAVELIN_VERSION must name the package version"
#endif

namespace ravelin::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kWhoamiSchema = R"({"properties":{},"type":"object"})";

// The schema texts must each be one JSON object, because to_tool parses them with as_object. The
// listing reserializes the parsed object, so the key order and spelling written here are exactly
// what clients receive.
constexpr std::string_view kRepoParamsSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
    R"("properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},)"
    R"("repo":{"description":"Repository name.","type":"string"}},)"
    R"("required":["owner","repo"],"title":"RepoParams","type":"object"})";

constexpr std::string_view kIssueParamsSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
    R"("properties":{"index":{"description":"Issue number within the repository.","format":"int64","type":"integer"},)"
    R"("owner":{"description":"Repository owner (user or organization).","type":"string"},)"
    R"("repo":{"description":"Repository name.","type":"string"}},)"
    R"("required":["owner","repo","index"],"title":"IssueParams","type":"object"})";

constexpr std::string_view kListIssuesParamsSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
    R"("properties":{"owner":{"description":"Repository owner (user or organization).","type":"string"},)"
    R"("repo":{"description":"Repository name.","type":"string"},)"
    R"("state":{"default":null,"description":"Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.","type":["string","null"]}},)"
    R"("required":["owner","repo"],"title":"ListIssuesParams","type":"object"})";

// Binds a decoder and a tool at compile time, so each entry stays a plain function pointer of the
// ToolEntry::call shape. A decoding failure never reaches the tool. It becomes kInvalidParams
// behind kDecodeFailurePrefix: get_issue without index gives "failed to deserialize parameters:
// missing field `index`".
template <class Params, std::expected<Params, std::string> (*decode)(const json::object&),
          boost::asio::awaitable<tools::Outcome> (*run)(url::Url, Params)>
boost::asio::awaitable<tools::Outcome> decode_and_run(url::Url base_url,
                                                      const json::object& arguments) {
  auto params = decode(arguments);
  if (!params) {
    co_return std::unexpected(
        mcp::ErrorObject{mcp::kInvalidParams, std::string(kDecodeFailurePrefix) + params.error()});
  }
  co_return co_await run(std::move(base_url), std::move(*params));
}

// whoami reads nothing from its arguments.
boost::asio::awaitable<tools::Outcome> run_whoami(url::Url base_url, const json::object&) {
  co_return co_await tools::whoami(std::move(base_url));
}

// The order here is what tool_router exposes; the listing order comes from sorting in
// sorted_tools. An entry here is all has_tool and call_tool need. Its schema is first parsed when
// the listing is built.
constexpr ToolEntry kCatalogue[] = {
    {"whoami", "Return the authenticated user for the configured Forgejo host.", kWhoamiSchema,
     &run_whoami},
    {"get_repo", "Fetch a repository's metadata by owner and name.", kRepoParamsSchema,
     &decode_and_run<RepoParams, &decode_repo_params, &tools::get_repo>},
    {"list_issues", "List issues in a repository. `state` is open|closed|all (default open).",
     kListIssuesParamsSchema,
     &decode_and_run<ListIssuesParams, &decode_list_issues_params, &tools::list_issues>},
    {"get_issue", "Fetch a single issue by its number within a repository.", kIssueParamsSchema,
     &decode_and_run<IssueParams, &decode_issue_params, &tools::get_issue>},
};

// The fourth field is false for every entry. The fifth is true for every tool except whoami, which
// is found by comparing the call pointer.
mcp::Tool to_tool(const ToolEntry& entry) {
  // whoami's arguments, whatever they hold, are never read.
  return mcp::Tool{std::string(entry.name), std::string(entry.description),
                   json::parse(entry.input_schema).as_object(), false,
                   entry.call != &run_whoami};
}

// The listing never changes, so its schemas are parsed once (on first use, thread-safe).
const std::vector<mcp::Tool>& sorted_tools() {
  static const std::vector<mcp::Tool> tools = [] {
    std::vector<mcp::Tool> all;
    for (const auto& entry : kCatalogue) all.push_back(to_tool(entry));
    // std::string compares bytewise, as the listing order requires.
    std::ranges::sort(all, {}, &mcp::Tool::name);
    return all;
  }();
  return tools;
}

// Exact, case-sensitive match over the catalogue, so "Whoami" yields nullptr, which callers treat
// as an unknown tool.
const ToolEntry* find(std::string_view name) {
  for (const auto& entry : kCatalogue) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// A value that is not valid UTF-8 counts as unset and so leads to kDefaultBaseUrl. A set but empty
// value is passed on and fails to parse.
base::Result<ForgejoServer> ForgejoServer::from_env() {
  const char* value = std::getenv("FORGEJO_HOST");
  std::optional<std::string_view> host;
  if (value != nullptr && base::unicode::is_valid_utf8(value)) host = value;
  return from_host(host);
}

base::Result<ForgejoServer> ForgejoServer::from_host(std::optional<std::string_view> forgejo_host) {
  auto parsed = url::Url::parse(forgejo_host.value_or(kDefaultBaseUrl));
  if (!parsed) return base::fail(std::string(url::describe(parsed.error())));
  return ForgejoServer(std::move(*parsed));
}

std::span<const ToolEntry> ForgejoServer::tool_router() { return kCatalogue; }

mcp::ServerInfo ForgejoServer::server_info() const {
  json::object capabilities;
  // An empty tools object, which serializes as {"tools":{}}.
  capabilities["tools"] = json::object();
  return mcp::ServerInfo{std::string(kServerName), RAVELIN_VERSION, std::move(capabilities),
                         std::string(kInstructions)};
}

std::vector<mcp::Tool> ForgejoServer::list_tools() const { return sorted_tools(); }

// Searches the parsed, sorted list so the returned Tool carries the parsed schema, the same one
// list_tools shows.
std::optional<mcp::Tool> ForgejoServer::get_tool(std::string_view name) const {
  for (const auto& tool : sorted_tools()) {
    if (tool.name == name) return tool;
  }
  return std::nullopt;
}

bool ForgejoServer::has_tool(std::string_view name) const { return find(name) != nullptr; }

boost::asio::awaitable<std::expected<std::string, mcp::ErrorObject>> ForgejoServer::call_tool(
    std::string name, std::optional<json::object> arguments) const {
  const ToolEntry* entry = find(name);
  // Unknown names answer kInvalidParams with kToolNotFound before the arguments are looked at.
  if (entry == nullptr) {
    co_return std::unexpected(mcp::ErrorObject{mcp::kInvalidParams, std::string(kToolNotFound)});
  }
  // Absent arguments become an empty object, so get_repo called without arguments reports "missing
  // field `owner`".
  const json::object args = arguments ? std::move(*arguments) : json::object();
  co_return co_await entry->call(base_url_, args);
}

}  // namespace ravelin::server
