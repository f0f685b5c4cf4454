/*
 * Awaits tkl::resolve_client for the base URL and passes its client on, or wraps the failure's
 * message() in a kInternalError object.
 */
#include "server/api.hpp"

#include <utility>

#include "tkl-client/resolve.hpp"

namespace ravelin::server {

boost::asio::awaitable<std::expected<forgejo::ForgejoClient, mcp::ErrorObject>> api(
    const url::Url& base_url) {
  auto client = co_await tkl::resolve_client(base_url);
  if (!client) {
    co_return std::unexpected(mcp::ErrorObject{mcp::kInternalError, client.error().message()});
  }
  co_return std::move(*client);
}

}  // namespace ravelin::server
