// The stateless POST of the Streamable HTTP transport: a request whose body names its protocol
// version needs no session. Its standard headers are checked against its body, the core answers
// it, and the answer goes back on the same POST as JSON (or as an event stream when
// notifications came before it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <variant>

#include "base/log.hpp"
#include "mcp/envelope.hpp"
#include "mcp/handler.hpp"
#include "mcp/http_server.hpp"
#include "mcp/jsonrpc.hpp"

namespace mcp::streamable {

inline constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
inline constexpr std::string_view kMethodHeader = "Mcp-Method";
inline constexpr std::string_view kNameHeader = "Mcp-Name";

// A body that is no JSON-RPC message, on a POST its version header makes stateless: -32700 when
// it is not JSON at all, -32600 when it is JSON but no JSON-RPC message.
Response unreadable(const ParseFailure& failure);

// A stateless request that passed the transport's checks, for the core to answer.
struct StatelessCall {
  Envelope envelope;
};

// The transport's checks of a stateless message (its envelope says so, or its version header
// did), in order, between the core's verdicts; a Response refuses it.
std::variant<Response, StatelessCall> check_stateless(const IncomingRequest& http,
                                                      Envelope envelope, bool stopping);

// Answers one stateless request: the core answers, this encodes. A client that closes the
// connection before the answer cancels the request, and nothing more is written.
boost::asio::awaitable<bool> serve_stateless(Exchange& exchange,
                                             std::shared_ptr<const ServerHandler> handler,
                                             Envelope envelope, const base::log::Spans& spans);

}  // namespace mcp::streamable
