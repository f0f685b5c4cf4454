/*
 * Parses one incoming text with boost::json into a stack arena, capped at kMaxNestingDepth, and
 * sorts the resulting object into a request, notification or response. A text that nests too
 * deeply falls back to scan_id, a bracket-counting scan that can still find the top-level id. Each
 * failure keeps the id when it can be read, and records whether the text was JSON at all;
 * unreadable_error turns that into -32600 or -32700. Outgoing messages are built as text:
 * append_json walks a value recursively, and result_message and error_message wrap its output in
 * the fixed envelope. describe rebuilds a message as an object and writes it through the same
 * writer.
 */
#include "mcp/jsonrpc.hpp"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cmath>

#include "base/json_text.hpp"

namespace mcp {

namespace json = boost::json;

namespace {

// Enough for a typical request without touching the heap while parsing.
constexpr std::size_t kParseArenaBytes = 4096;

// A double is rejected even when it is whole: 1.0 parses as a double and so is no id. Bool, null
// and structured values fail too.
bool valid_id(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

// A JSON text that is no JSON-RPC message.
std::unexpected<ParseFailure> failure(std::optional<RequestId> id, std::string error) {
  // is_json is true because the text did parse, so unreadable_error answers it -32600.
  return std::unexpected(ParseFailure{std::move(id), std::move(error), true});
}

std::unexpected<ParseFailure> not_json(std::optional<RequestId> id, std::string error) {
  // is_json is false, so unreadable_error answers it -32700.
  return std::unexpected(ParseFailure{std::move(id), std::move(error), false});
}

// Absent and null params are the same to every MCP method; anything else must be structured.
std::expected<std::optional<json::value>, std::string> read_params(const json::object& message) {
  const json::value* params = message.if_contains("params");
  if (!params || params->is_null()) return std::nullopt;
  if (!params->is_object() && !params->is_array()) {
    return std::unexpected("\"params\" must be an object or an array");
  }
  // The copy uses the default storage_ptr, which moves it off the stack arena that dies when
  // parse_message returns.
  return std::optional<json::value>(json::value(*params, json::storage_ptr()));
}

std::expected<ErrorObject, std::string> read_error(const json::value& error) {
  const json::object* object = error.if_object();
  if (!object) return std::unexpected("\"error\" must be an object");
  const json::value* code = object->if_contains("code");
  const json::value* message = object->if_contains("message");
  // is_int64 also refuses a code written as -32600.0 or with an exponent, since boost::json parses
  // those as doubles.
  if (!code || !code->is_int64()) return std::unexpected("\"error.code\" must be an integer");
  if (!message || !message->is_string()) {
    return std::unexpected("\"error.message\" must be a string");
  }
  return ErrorObject{static_cast<int>(code->get_int64()), std::string(message->get_string())};
}

void append_double(std::string& out, double d) {
  // JSON cannot express NaN or infinity, so they are written as null to keep the output parseable.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", d);
}

// The end of the string token that opens at `at` (just past its closing quote), or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
  // The scan starts past the opening quote. A backslash skips the following character, so an
  // escaped quote does not end the token: for "a\"b" the end is just past the final quote.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                              text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The top-level "id" of a message nested too deeply to be parsed. A plain scan that only counts
// brackets: the parser recurses per level, and a message may nest millions of levels within its
// size limit. Only a string or integer id counts, as for any message.
std::optional<RequestId> scan_id(std::string_view text) {
  std::size_t depth = 0;
  bool key_next = false;  // at depth 1, the next string is a member name
  for (std::size_t i = skip_space(text, 0); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      // A top-level array cannot carry a member id, so the scan stops.
      if (depth == 0 && c != '{') return std::nullopt;
      // Only entering depth 1 arms key_next; opening any deeper level clears it.
      key_next = ++depth == 1;
    } else if (c == '}' || c == ']') {
      // Closing the top object, or a stray closer at depth 0, ends the scan with no id. For "{}"
      // the depth goes 0 → 1, and then the close fails the depth-- <= 1 test.
      if (depth-- <= 1) return std::nullopt;
    } else if (c == ',') {
      // A comma inside the top object announces another member name; at deeper levels it clears
      // key_next, so keys nested in params never match.
      key_next = depth == 1;
    } else if (c == '"') {
      const std::size_t end = string_end(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      const bool is_key = key_next;
      key_next = false;
      // Only a member name at depth 1 matches, and the first one found wins.
      if (is_key && text.substr(i, end - i) == R"("id")") {
        std::size_t value = skip_space(text, end);
        if (value >= text.size() || text[value] != ':') return std::nullopt;
        value = skip_space(text, value + 1);
        std::size_t value_end = value;
        if (value < text.size() && text[value] == '"') {
          value_end = string_end(text, value);
          if (value_end == std::string_view::npos) return std::nullopt;
        } else {
          // Takes the run of number characters. Any other value, such as an object or true, leaves
          // an empty slice that fails to parse below.
          while (value_end < text.size() &&
                 std::string_view("-+.eE0123456789").find(text[value_end]) !=
                     std::string_view::npos) {
            ++value_end;
          }
        }
        boost::system::error_code ec;
        // Only the id slice is parsed, so the deep remainder never reaches the recursive parser.
        json::value id = json::parse(text.substr(value, value_end - value), ec);
        if (ec || !valid_id(id)) return std::nullopt;
        return id;
      }
      // Jumps past the whole string, so brackets and commas inside it are not counted; the loop's
      // ++i then lands on end.
      i = end - 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Message, ParseFailure> parse_message(std::string_view text) {
  // Parsed into a stack arena; only the parts kept (id, params) are copied out of it.
  unsigned char arena[kParseArenaBytes];
  // Anything beyond the arena comes from the resource's upstream allocator. All of it is freed
  // when the resource leaves scope.
  json::monotonic_resource resource(arena, sizeof arena);
  json::parse_options options;
  options.max_depth = kMaxNestingDepth;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec, &resource, options);
  // too_deep is the only error after which the text may still be well-formed. scan_id recovers its
  // id so the -32700 answer can name the request.
  if (ec == json::error::too_deep) return not_json(scan_id(text), ec.message());
  if (ec) return not_json(std::nullopt, ec.message());
  json::object* object = parsed.if_object();
  if (!object) return failure(std::nullopt, "message is not a JSON object");

  // The id is read first so that later faults can still be answered to it.
  std::optional<RequestId> id;
  const json::value* id_member = object->if_contains("id");
  // An id of the wrong type is left unset here; it is rejected further down, after the version
  // check.
  if (id_member && valid_id(*id_member)) id = json::value(*id_member, json::storage_ptr());

  const json::value* version = object->if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return failure(id, "\"jsonrpc\" must be \"2.0\"");
  }
  // A null id is allowed only on an error response (checked there).
  bool null_id = id_member && id_member->is_null() && !object->contains("method");
  // An id that is present but neither valid nor an allowed null is reported with no id, since
  // there is none to answer to.
  if (id_member && !id && !null_id) {
    return failure(std::nullopt, "\"id\" must be a string or an integer");
  }

  if (const json::value* method = object->if_contains("method")) {
    if (!method->is_string()) return failure(id, "\"method\" must be a string");
    auto params = read_params(*object);
    if (!params) return failure(id, params.error());
    std::string name(method->get_string());
    // Whether an id is present decides between a request and a notification.
    if (id) return Request{std::move(*id), std::move(name), std::move(*params)};
    return Notification{std::move(name), std::move(*params)};
  }

  const json::value* result = object->if_contains("result");
  const json::value* error = object->if_contains("error");
  if (result && error) return failure(id, "a response carries both \"result\" and \"error\"");
  if (result) {
    if (!id) return failure(std::nullopt, "a result response needs an id");
    return Response{std::move(id), json::value(*result, json::storage_ptr())};
  }
  if (error) {
    if (!id && !null_id) {
      return failure(std::nullopt, "an error response needs an id");
    }
    auto read = read_error(*error);
    if (!read) return failure(id, read.error());
    // In the null_id case, id is empty and the response carries no id.
    return Response{std::move(id), std::unexpected(std::move(*read))};
  }
  return failure(id, "neither \"method\", \"result\" nor \"error\" is present");
}

ErrorObject unreadable_error(const ParseFailure& failure) {
  if (failure.is_json) return ErrorObject{kInvalidRequest, std::string(kInvalidRequestText)};
  return ErrorObject{kParseError, std::string(kParseErrorText)};
}

void append_json(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      // Integers are written from their exact 64-bit value, never through a double.
      fmt::format_to(std::back_inserter(out), "{}", value.get_int64());
      return;
    case json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_uint64());
      return;
    case json::kind::double_:
      append_double(out, value.get_double());
      return;
    case json::kind::string:
      base::json_text::append_string(out, value.get_string());
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      // The recursion depth follows the value's nesting, which parse_message caps at
      // kMaxNestingDepth for parsed input.
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        base::json_text::append_string(out, member.key());
        out += ':';
        append_json(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

std::string to_json(const json::value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// to_json keeps the JSON type, so 1 yields the key 1 and "1" yields "1" with its quotes, and the
// two keys never collide.
std::string id_key(const RequestId& id) { return to_json(id); }

std::string result_message(const RequestId& id, const json::value& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  append_json(out, id);
  out += R"(,"result":)";
  append_json(out, result);
  out += '}';
  return out;
}

std::string result_message(const RequestId& id, std::string_view result_json) {
  std::string out;
  // The envelope is 33 characters: 22 before the id, 10 for ,"result": and 1 for the closing
  // brace. That leaves 15 of the 48 bytes for the id, and a longer id simply grows the string.
  out.reserve(result_json.size() + 48);
  out = R"({"jsonrpc":"2.0","id":)";
  append_json(out, id);
  out += R"(,"result":)";
  // result_json is inserted verbatim and unchecked, so the caller must pass well-formed JSON.
  out += result_json;
  out += '}';
  return out;
}

std::string error_message(const RequestId* id, const ErrorObject& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  if (id) {
    append_json(out, *id);
  } else {
    out += "null";
  }
  // Doubled braces are literal braces in fmt. The error object is closed by the first brace of
  // "}}" at the end, and the envelope by the second.
  fmt::format_to(std::back_inserter(out), R"(,"error":{{"code":{},"message":)", error.code);
  base::json_text::append_string(out, error.message);
  if (error.data) {
    out += R"(,"data":)";
    append_json(out, *error.data);
  }
  out += "}}";
  return out;
}

std::string describe(const Message& message) {
  json::object out;
  out["jsonrpc"] = "2.0";
  if (const auto* request = std::get_if<Request>(&message)) {
    out["id"] = request->id;
    out["method"] = request->method;
    if (request->params) out["params"] = *request->params;
  } else if (const auto* notification = std::get_if<Notification>(&message)) {
    out["method"] = notification->method;
    if (notification->params) out["params"] = *notification->params;
  } else {
    const auto& response = std::get<Response>(message);
    // A response without an id is shown with id null, just as it arrived.
    out["id"] = response.id ? *response.id : json::value(nullptr);
    if (response.outcome) {
      out["result"] = *response.outcome;
    } else {
      // Only code and message are shown; a data member of the error is not included.
      out["error"] = {{"code", response.outcome.error().code},
                      {"message", response.outcome.error().message}};
    }
  }
  return to_json(out);
}

}  // namespace mcp
