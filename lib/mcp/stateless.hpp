// The stateless revision inside the core (private to lib/mcp): the checks of a request's `_meta`,
// its methods, and the texts written once per handler that both revisions answer with.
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

// A result already written as JSON text, or the error to answer.
using Outcome = std::expected<std::string, ErrorObject>;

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

std::unexpected<ErrorObject> invalid_params(std::string_view detail);

namespace stateless {

// True when the request claims a revision in `params._meta`: it is served statelessly.
bool claims_revision(const std::optional<boost::json::value>& params);

// The claim itself, where `params._meta` makes one; nullptr otherwise.
const boost::json::value* claim(const std::optional<boost::json::value>& params);

// The `_meta` checks a claiming request passes before its method is served: -32602 for a field
// that is missing or malformed, then -32022 for a claim this server does not serve.
std::optional<ErrorObject> check_meta(const boost::json::object& meta);

// Serves one request of the stateless revision: the `_meta` checks, then its method. `stopped`
// tells whether the request was cancelled; `reply` carries a subscription's acknowledgement,
// which goes out before the answer.
boost::asio::awaitable<Outcome> serve(const ServerHandler& handler, const Request& request,
                                      MessageSink& reply, const std::function<bool()>& stopped);

}  // namespace stateless
}  // namespace mcp
