#include "mcp/stateless.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>

#include "base/json_text.hpp"

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kToolWithoutTasks = "Tool does not support task-based invocation";
constexpr std::string_view kTasksNotImplemented = "Task processing not implemented";

// `object_text` (a compact JSON object) with `resultType` first and the server's `_meta` last.
std::string complete(std::string_view object_text, const ServerHandler::Written& written) {
  std::string_view inner = object_text.substr(1, object_text.size() - 2);
  std::string out;
  out.reserve(inner.size() + written.result_tail.size() + 32);
  out = R"({"resultType":"complete")";
  if (!inner.empty()) {
    out += ',';
    out += inner;
  }
  out += written.result_tail;
  return out;
}

std::string tool_failure(std::string_view message, const ServerHandler::Written& written) {
  std::string out = R"({"content":[{"type":"text","text":)";
  base::json_text::append_string(out, message);
  out += R"(}],"isError":true})";
  return complete(out, written);
}

std::string write_stateless_tools(const ServerHandler& handler, const std::string& session_tools,
                                  const ServerHandler::Written& written) {
  // The listing never pages, and a fixed one is the same for every client.
  std::string fields = session_tools.substr(0, session_tools.size() - 1);
  fmt::format_to(std::back_inserter(fields), R"(,"ttlMs":{},"cacheScope":"{}"}})",
                 handler.tools_fixed() ? kListingTtl.count() : 0,
                 handler.tools_fixed() ? "public" : "private");
  return complete(fields, written);
}

ServerHandler::Written write_texts(const ServerHandler& handler) {
  ServerHandler::Written w;
  ServerInfo info = handler.server_info();
  w.server_info = R"({"name":)";
  base::json_text::append_string(w.server_info, info.name);
  w.server_info += R"(,"version":)";
  base::json_text::append_string(w.server_info, info.version);
  w.server_info += '}';
  w.result_tail = R"(,"_meta":{)";
  base::json_text::append_string(w.result_tail, kServerInfoKey);
  w.result_tail += ':';
  w.result_tail += w.server_info;
  w.result_tail += "}}";

  std::string discover = R"({"supportedVersions":[)";
  for (std::size_t i = 0; i < kStatelessProtocolVersions.size(); ++i) {
    if (i > 0) discover += ',';
    base::json_text::append_string(discover, kStatelessProtocolVersions[i]);
  }
  discover += R"(],"capabilities":)";
  append_json(discover, info.capabilities);
  if (info.instructions) {
    discover += R"(,"instructions":)";
    base::json_text::append_string(discover, *info.instructions);
  }
  fmt::format_to(std::back_inserter(discover), R"(,"ttlMs":{},"cacheScope":"public"}})",
                 kListingTtl.count());
  w.discover = complete(discover, w);

  if (handler.tools_fixed()) {
    w.session_tools = write_session_tools(handler);
    w.stateless_tools = write_stateless_tools(handler, *w.session_tools, w);
  }
  return w;
}

}  // namespace

ServerHandler::ServerHandler() = default;
ServerHandler::ServerHandler(const ServerHandler&) {}
ServerHandler::~ServerHandler() = default;

const ServerHandler::Written& ServerHandler::written() const {
  std::call_once(written_once_, [this] {
    written_ = std::make_unique<const Written>(write_texts(*this));
  });
  return *written_;
}

// Written straight to text: this is the one listing clients poll, and the schemas are copied
// only once.
std::string write_session_tools(const ServerHandler& handler) {
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const Tool& tool : handler.list_tools()) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    base::json_text::append_string(out, tool.name);
    if (!tool.description.empty()) {
      out += R"(,"description":)";
      base::json_text::append_string(out, tool.description);
    }
    out += R"(,"inputSchema":)";
    append_json(out, tool.input_schema);
    out += '}';
  }
  out += "]}";
  return out;
}

std::expected<ToolCall, ErrorObject> read_tool_call(const ServerHandler& handler,
                                                    const json::object& params, bool honour_task) {
  const json::value* name = params.if_contains("name");
  if (!name) return invalid_params("missing field `name`");
  if (!name->is_string()) return invalid_params("`name` must be a string");
  ToolCall call{std::string(name->get_string()), std::nullopt};
  if (const json::value* args = params.if_contains("arguments"); args && !args->is_null()) {
    if (args->is_object()) {
      call.arguments = args->get_object();
    } else if (std::optional<Tool> tool = handler.get_tool(call.name);
               !tool || tool->reads_arguments) {
      return invalid_params("`arguments` must be an object");
    }
  }
  if (const json::value* task = params.if_contains("task");
      honour_task && task && !task->is_null()) {
    // Nothing here runs calls as tasks, so a task request never reaches the handler.
    std::optional<Tool> tool = handler.get_tool(call.name);
    if (tool && !tool->supports_tasks) {
      return std::unexpected(ErrorObject{kInvalidParams, std::string(kToolWithoutTasks)});
    }
    return std::unexpected(ErrorObject{kInternalError, std::string(kTasksNotImplemented)});
  }
  return call;
}

namespace stateless {

asio::awaitable<MethodResult> list_tools(const ServerHandler& handler, const json::object& params) {
  // No listing here has a second page, so no cursor was ever handed out.
  if (params.contains("cursor")) co_return invalid_params("unknown cursor");
  const ServerHandler::Written& written = handler.written();
  if (written.stateless_tools) co_return *written.stateless_tools;
  co_return write_stateless_tools(handler, write_session_tools(handler), written);
}

// A failure of the tool itself (its forge, its credentials, arguments it cannot decode) is a
// result the model can read; a malformed request, and an unknown name, stay the JSON-RPC errors
// either revision sends.
asio::awaitable<MethodResult> call_tool(const ServerHandler& handler, const json::object& params) {
  auto call = read_tool_call(handler, params, false);
  if (!call) co_return std::unexpected(std::move(call.error()));
  const bool known = handler.has_tool(call->name);
  MethodResult outcome =
      co_await handler.call_tool(std::move(call->name), std::move(call->arguments));
  const ServerHandler::Written& written = handler.written();
  if (outcome) co_return complete(*outcome, written);
  if (known) co_return tool_failure(outcome.error().message, written);
  co_return outcome;
}

// Nothing here ever changes, so a subscription honours none of what it asks for: acknowledged
// with no notification types, then closed at once.
asio::awaitable<MethodResult> listen(const ServerHandler& handler, const Request& request,
                                const json::object& params, MessageSink& reply,
                                const std::function<bool()>& stopped) {
  const json::value* filter = params.if_contains("notifications");
  if (!filter) co_return invalid_params("missing field `notifications`");
  if (!filter->is_object()) co_return invalid_params("`notifications` must be an object");
  std::string id = to_json(request.id);
  if (!stopped()) {
    std::string ack = R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged",)";
    ack += R"("params":{"_meta":{)";
    base::json_text::append_string(ack, kSubscriptionKey);
    ack += ':';
    ack += id;
    ack += R"(},"notifications":{}}})";
    // A failed write shows again, and is logged, when the answer is written.
    co_await reply.send(std::move(ack));
  }
  std::string result = R"({"resultType":"complete","_meta":{)";
  base::json_text::append_string(result, kSubscriptionKey);
  result += ':';
  result += id;
  result += ',';
  base::json_text::append_string(result, kServerInfoKey);
  result += ':';
  result += handler.written().server_info;
  result += "}}";
  co_return result;
}

MethodResult discover(const ServerHandler& handler) { return handler.written().discover; }

}  // namespace stateless
}  // namespace mcp
