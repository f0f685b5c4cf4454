// The Forgejo client for one tool call, resolved from the key store as it stands now; a failure
// is already the JSON-RPC error the tool answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "mcp/handler.hpp"
#include "rest-client/client.hpp"
#include "url/url.hpp"

namespace ravelin::server {

// Loads keys.json, refreshes an expired login (saving it back) and builds the client. Errors
// become -32603 with the outermost message only: the causes may name files and peers that the
// MCP client has no business seeing.
boost::asio::awaitable<std::expected<forgejo::ForgejoClient, mcp::ErrorObject>> api(
    const url::Url& base_url);

}  // namespace ravelin::server
