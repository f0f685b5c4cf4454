/*
 * Starts the stdio transport and decides from MCP_TRANSPORT whether HTTP is chosen instead. serve
 * logs the forge host with its password masked, moves the server into a shared constant handler
 * and passes it with the placement to the stdio loop, returning that loop's failure unchanged.
 */
#include "transport/serve.hpp"

#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "http-client/http_client.hpp"
#include "mcp/stdio.hpp"

namespace ravelin::transport {

bool http_transport_selected(std::optional<std::string_view> mcp_transport) {
  // An absent value returns false before iequals would dereference it.
  return mcp_transport && base::ascii::iequals(*mcp_transport, "http");
}

boost::asio::awaitable<base::Result<void>> serve(server::ForgejoServer server,
                                                 mcp::TaskPlacement spread) {
  base::log::info(kLogTarget, "starting ravelin on stdio",
                  {base::log::display("host", http::redact_url(server.base_url().href()))});
  auto handler = std::make_shared<const server::ForgejoServer>(std::move(server));
  mcp::ServeOptions options;
  options.spread = std::move(spread);
  auto outcome = co_await mcp::serve_stdio(std::move(handler), std::move(options));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return base::Result<void>{};
}

}  // namespace ravelin::transport
