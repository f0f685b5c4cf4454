// Inside the core (private to lib/mcp): the methods of stateless requests, the `tools/call`
// reading both revisions share, and the texts written once per handler that both answer with.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/service.hpp"

namespace mcp {

// What a method answers: its result already written as JSON text, or the error to answer.
using MethodResult = std::expected<std::string, ErrorObject>;

struct ServerHandler::Written {
  std::string server_info;  // {"name":…,"version":…}
  // Closes every stateless result: `,"_meta":{"io.modelcontextprotocol/serverInfo":…}}`.
  std::string result_tail;
  std::string discover;  // the whole `server/discover` result
  // The `tools/list` results of either revision, when the handler's listing is fixed.
  std::optional<std::string> session_tools;
  std::optional<std::string> stateless_tools;
};

// The `tools/list` result of the session revisions, written from the handler's listing.
std::string write_session_tools(const ServerHandler& handler);

// What a `tools/call` asks the handler for.
struct ToolCall {
  std::string name;
  std::optional<boost::json::object> arguments;  // absent when the request carried none
};

// The call in a `tools/call`'s parameters, or the JSON-RPC error they earn in either revision: a
// malformed request, or (only when `honour_task`: the session revisions know tasks) a task.
std::expected<ToolCall, ErrorObject> read_tool_call(const ServerHandler& handler,
                                                    const boost::json::object& params,
                                                    bool honour_task);

// The methods of a stateless request; `params` is an object (it holds the `_meta`).
namespace stateless {

boost::asio::awaitable<MethodResult> list_tools(const ServerHandler& handler,
                                                const boost::json::object& params);
boost::asio::awaitable<MethodResult> call_tool(const ServerHandler& handler,
                                               const boost::json::object& params);
MethodResult discover(const ServerHandler& handler);
// `stopped` tells whether the request was cancelled; `reply` carries the acknowledgement, which
// goes out before the answer.
boost::asio::awaitable<MethodResult> listen(const ServerHandler& handler, const Request& request,
                                            const boost::json::object& params, MessageSink& reply,
                                            const std::function<bool()>& stopped);

}  // namespace stateless

}  // namespace mcp
