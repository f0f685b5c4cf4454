// The stateless POST of the Streamable HTTP transport: a request whose body claims its protocol
// version needs no session. Its standard headers are checked against its body, the core answers
// it, and the answer goes back on the same POST as JSON (or as an event stream when
// notifications came before it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "mcp/handler.hpp"
#include "mcp/http_server.hpp"
#include "mcp/jsonrpc.hpp"

namespace mcp::http {

inline constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
inline constexpr std::string_view kMethodHeader = "Mcp-Method";
inline constexpr std::string_view kNameHeader = "Mcp-Name";

// The claim of a stateless request's body: nullptr when the body claims nothing.
const boost::json::value* version_claim(const Message& message);

// A body that is no JSON-RPC message: -32700 when it is not JSON at all, else -32600.
Response unreadable(std::string_view body, const ParseFailure& failure);

// A stateless request that passed the transport's checks, for the core to answer.
struct StatelessCall {
  Request request;
};

// The transport's checks of a stateless message, in order; a Response refuses it.
std::variant<Response, StatelessCall> check_stateless(const IncomingRequest& http,
                                                      Message message, bool stopping);

// Answers one stateless request. A client that closes the connection before the answer cancels
// the request, and nothing more is written.
boost::asio::awaitable<bool> serve_stateless(Exchange& exchange,
                                             std::shared_ptr<const ServerHandler> handler,
                                             Request request, const base::log::Spans& spans);

}  // namespace mcp::http
