// The Streamable HTTP transport as the executable starts it: configuration from the
// environment, the bearer check in front of every path, and the shutdown on SIGINT or SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "mcp/http_service.hpp"

namespace ravelin::transport {

inline constexpr std::string_view kHttpLogTarget = "ravelin::http";
inline constexpr std::string_view kDefaultHttpAddr = "127.0.0.1:8080";

// A literal socket address.
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  std::string display;  // "127.0.0.1:8080", "[::1]:9000"
};

// `value` absent means the default address. No name lookup, no trimming.
base::Result<SocketAddress> resolve_addr(std::optional<std::string_view> value);

// True only for "Bearer " followed by exactly the expected token. The two tokens' SHA-256
// digests are compared whole, so the time taken tells nothing of where they differ.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected);

// A filter that answers 401 to every request without the right bearer token.
mcp::streamable::Filter require_bearer(std::shared_ptr<const std::string> expected);

// Completes once SIGINT or SIGTERM has arrived and `token` has fired.
boost::asio::awaitable<void> shutdown_signal(mcp::streamable::ShutdownToken token);

}  // namespace ravelin::transport
