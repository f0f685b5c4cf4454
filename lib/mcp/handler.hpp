// The contract between the MCP protocol core and the application that serves tools through it.
// The core owns the handshake, dispatch, cancellation and every default answer; a handler only
// describes itself and executes tool calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <mutex>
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
// A stateless request names a protocol version this server does not serve.
inline constexpr int kUnsupportedProtocolVersion = -32022;

// A JSON-RPC error object as this server sends it. Only the errors of the stateless revision
// carry `data`; every error of the session revisions goes out without it.
struct ErrorObject {
  int code;
  std::string message;
  std::optional<boost::json::value> data = std::nullopt;
  friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

// -32602 with the message "invalid params: {detail}".
std::unexpected<ErrorObject> invalid_params(std::string_view detail);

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
  ServerHandler();
  // A copy writes its own texts (see written()): it may describe itself otherwise. Handlers are
  // never assigned: the texts already written would no longer describe the handler.
  ServerHandler(const ServerHandler&);
  ServerHandler& operator=(const ServerHandler&) = delete;
  virtual ~ServerHandler();

  // Answers the same for the life of the handler: the core writes it once.
  virtual ServerInfo server_info() const = 0;
  // In the order `tools/list` shows them.
  virtual std::vector<Tool> list_tools() const = 0;
  // True when `list_tools()` answers the same for the life of the handler: the core then writes
  // the listing once per handler and answers every later `tools/list`, on any connection or
  // session, with that text.
  virtual bool tools_fixed() const { return false; }
  virtual std::optional<Tool> get_tool(std::string_view name) const = 0;
  // Whether a tool of this name exists; by default through get_tool(), which copies the tool.
  virtual bool has_tool(std::string_view name) const { return get_tool(name).has_value(); }
  // The `CallToolResult` written as compact JSON text, which the core sends as it is (for a
  // stateless request it adds `resultType` and `_meta`, so the text holds neither), or the error
  // to answer. `arguments` is absent when the request carried none. The coroutine may be
  // cancelled (Asio terminal cancellation) when the client cancels the request.
  virtual boost::asio::awaitable<std::expected<std::string, ErrorObject>> call_tool(
      std::string name, std::optional<boost::json::object> arguments) const = 0;

  // The texts the core writes once for this handler and shares among every connection and
  // session it serves, and every stateless request (defined by the core).
  struct Written;
  const Written& written() const;

 private:
  mutable std::once_flag written_once_;
  mutable std::unique_ptr<const Written> written_;
};

}  // namespace mcp
