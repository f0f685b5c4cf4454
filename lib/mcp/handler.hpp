// The contract between the MCP protocol core and the application that serves tools through it.
// The core owns the handshake, dispatch, cancellation and every default answer; a handler only
// describes itself and executes tool calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// JSON-RPC error codes used by the core and handlers.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A JSON-RPC error object as this server sends it: never with a `data` member.
struct ErrorObject {
  int code;
  std::string message;
  friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

struct Tool {
  std::string name;
  std::string description;
  boost::json::object input_schema;  // member order is kept as built
  bool supports_tasks = false;
  // False for a tool that takes no parameters and ignores whatever `arguments` holds: the core
  // then serves it even when `arguments` is not an object.
  bool reads_arguments = true;
};

// What `initialize` answers, apart from the protocol version the core negotiates.
struct ServerInfo {
  std::string name;
  std::string version;
  boost::json::object capabilities;
  std::optional<std::string> instructions;
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  virtual ServerInfo server_info() const = 0;
  // In the order `tools/list` shows them.
  virtual std::vector<Tool> list_tools() const = 0;
  // True when `list_tools()` answers the same for the life of the handler: the core then writes
  // the listing once per connection and answers every later `tools/list` with that text.
  virtual bool tools_fixed() const { return false; }
  virtual std::optional<Tool> get_tool(std::string_view name) const = 0;
  // A `CallToolResult` object, or the error to answer. `arguments` is absent when the request
  // carried none. The coroutine may be cancelled (Asio terminal cancellation) when the client
  // cancels the request.
  virtual boost::asio::awaitable<std::expected<boost::json::object, ErrorObject>> call_tool(
      std::string name, std::optional<boost::json::object> arguments) const = 0;
  // The same call answered as the `CallToolResult` already written as compact JSON text, which
  // the core sends as it is. The core calls this one; a handler that writes large results
  // straight into JSON overrides it to spare them a second pass. By default it writes what
  // call_tool answers.
  virtual boost::asio::awaitable<std::expected<std::string, ErrorObject>> call_tool_written(
      std::string name, std::optional<boost::json::object> arguments) const;
};

}  // namespace mcp
