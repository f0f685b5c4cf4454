// JSON-RPC 2.0 messages as MCP uses them: parsing one incoming message text into a request,
// notification or response, and writing outgoing messages as single-line JSON.
// Request ids keep their JSON type: 1 and "1" are different ids.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/handler.hpp"

namespace mcp {

// How deeply one message may nest arrays and objects. Far beyond any real request (clients send
// capabilities and tool arguments a few levels deep), and low enough that the recursive walks over
// a parsed message stay small on the stack. A deeper message is answered -32700, with its id when
// the id can be read.
inline constexpr std::size_t kMaxNestingDepth = 256;

// A string or an integer (signed or unsigned 64-bit); never null, never a fraction.
using RequestId = boost::json::value;

struct Request {
  RequestId id;
  std::string method;
  std::optional<boost::json::value> params;  // an object or an array when present
};

struct Notification {
  std::string method;
  std::optional<boost::json::value> params;
};

// A response from the peer; this server sends no requests, so these are only recognised.
struct Response {
  std::optional<RequestId> id;  // absent for an error response with a null id
  std::expected<boost::json::value, ErrorObject> outcome;
};

using Message = std::variant<Request, Notification, Response>;

// Why a text is not a JSON-RPC message, with the id if one could be read.
struct ParseFailure {
  std::optional<RequestId> id;
  std::string error;
  // The text is JSON (within the nesting limit), only not a JSON-RPC message.
  bool is_json = false;
};

std::expected<Message, ParseFailure> parse_message(std::string_view text);

// The texts of the errors a text that is no message earns.
inline constexpr std::string_view kParseErrorText = "Parse error";
inline constexpr std::string_view kInvalidRequestText = "Invalid Request";

// -32700 "Parse error" for a text that is not JSON, -32600 "Invalid Request" for JSON that is no
// JSON-RPC message: the answer where the two are told apart (a stateless request). The session
// revisions answer both -32700.
ErrorObject unreadable_error(const ParseFailure& failure);

// Compact single-line JSON; strings escaped as base::json_text does, integers as written,
// doubles in their shortest round-trip form.
void append_json(std::string& out, const boost::json::value& value);
std::string to_json(const boost::json::value& value);

// A canonical text of an id, usable as a map key: `1` and `"1"` differ.
std::string id_key(const RequestId& id);

// Whole outgoing messages, without a line terminator.
std::string result_message(const RequestId& id, const boost::json::value& result);
// The same with the result already written as JSON text.
std::string result_message(const RequestId& id, std::string_view result_json);
// `id` null when the failing message's id could not be read.
std::string error_message(const RequestId* id, const ErrorObject& error);

// The message as JSON, for error texts and logs.
std::string describe(const Message& message);

}  // namespace mcp
