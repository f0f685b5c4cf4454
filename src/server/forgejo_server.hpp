// ForgejoServer: the MCP request handler of ravelin. It holds the configured Forgejo base URL and
// the fixed tool catalogue, both read-only, so one value serves concurrent requests without locks
// and copies share nothing mutable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "mcp/handler.hpp"
#include "server/tools.hpp"
#include "url/url.hpp"

namespace ravelin::server {

// Used when FORGEJO_HOST is unset or not valid UTF-8.
inline constexpr std::string_view kDefaultBaseUrl = "https://codeberg.org/";
inline constexpr std::string_view kServerName = "ravelin";
inline constexpr std::string_view kInstructions =
    "Forgejo operations for the host set by FORGEJO_HOST. Credentials are read from the tkl CLI's "
    "keys.json. Tools: whoami, get_repo, list_issues, get_issue.";
inline constexpr std::string_view kToolNotFound = "tool not found";
inline constexpr std::string_view kDecodeFailurePrefix = "failed to deserialize parameters: ";

// One catalogue entry: what `tools/list` shows and how a call is run.
struct ToolEntry {
  std::string_view name;
  std::string_view description;
  std::string_view input_schema;  // exact JSON text
  boost::asio::awaitable<tools::Outcome> (*call)(url::Url base_url,
                                                 const boost::json::object& arguments);
};

class ForgejoServer final : public mcp::ServerHandler {
 public:
  // Reads FORGEJO_HOST.
  static base::Result<ForgejoServer> from_env();
  // `forgejo_host` is the variable's value when it is set and valid UTF-8.
  static base::Result<ForgejoServer> from_host(std::optional<std::string_view> forgejo_host);

  explicit ForgejoServer(url::Url base_url) : base_url_(std::move(base_url)) {}

  const url::Url& base_url() const { return base_url_; }

  // The catalogue in registration order: whoami, get_repo, list_issues, get_issue.
  static std::span<const ToolEntry> tool_router();

  mcp::ServerInfo server_info() const override;
  std::vector<mcp::Tool> list_tools() const override;
  // The catalogue is compiled in.
  bool tools_fixed() const override { return true; }
  std::optional<mcp::Tool> get_tool(std::string_view name) const override;
  bool has_tool(std::string_view name) const override;
  // The result as the tool wrote it.
  boost::asio::awaitable<std::expected<std::string, mcp::ErrorObject>> call_tool(
      std::string name, std::optional<boost::json::object> arguments) const override;

 private:
  url::Url base_url_;
};

}  // namespace ravelin::server
