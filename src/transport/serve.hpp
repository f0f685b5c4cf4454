// The transports as the executable starts them: stdio (the default) and Streamable HTTP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/report.hpp"
#include "mcp/service.hpp"
#include "server/forgejo_server.hpp"

namespace ravelin::transport {

inline constexpr std::string_view kLogTarget = "ravelin";

// HTTP exactly when MCP_TRANSPORT's value is "http" in any ASCII letter case; everything else
// (unset, "stdio", "https", " http", ...) means stdio, silently.
bool http_transport_selected(std::optional<std::string_view> mcp_transport);

// Serves the one stdio client until its input ends. `spread` places requests that arrive while
// others are running (on the run time's other workers).
boost::asio::awaitable<base::Result<void>> serve(server::ForgejoServer server,
                                                 mcp::TaskPlacement spread);

// The Streamable HTTP transport at /mcp behind the bearer check, until SIGINT or SIGTERM.
// `workers`, the run time's, each open their own forge connections: with the transport's they
// are weighed against the descriptor limit at start-up.
boost::asio::awaitable<base::Result<void>> serve_http(server::ForgejoServer server,
                                                      mcp::TaskPlacement spread,
                                                      std::size_t workers);

}  // namespace ravelin::transport
