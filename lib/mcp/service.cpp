#include "mcp/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using base::log::Level;

namespace {

// A result already written as JSON text, or the error to answer.
using Outcome = std::expected<std::string, ErrorObject>;

// Error texts of the handshake.
constexpr std::string_view kClosedBeforeInitialize = "connection closed: initialize request";
constexpr std::string_view kUnexpectedFirstMessage = "expect initialized request, but received: ";
constexpr std::string_view kInitializeFailed = "initialize failed: ";
constexpr std::string_view kSendingInitializeResponse = "sending initialize response";
constexpr std::string_view kSendingPingResponse = "sending pre-init ping response";
constexpr std::string_view kSendingErrorResponse = "sending error response";

// Texts of the task check in `tools/call`.
constexpr std::string_view kToolWithoutTasks = "Tool does not support task-based invocation";
constexpr std::string_view kTasksNotImplemented = "Task processing not implemented";

std::unexpected<ErrorObject> invalid_params(std::string_view detail) {
  return std::unexpected(ErrorObject{kInvalidParams, fmt::format("invalid params: {}", detail)});
}

std::string render(const ErrorObject& error) {
  return fmt::format("{}: {}", error.code, error.message);
}

base::Report send_failure(const base::Report& error, std::string_view context) {
  return base::Report(fmt::format("Send message error {}, when {}", error.message(), context));
}

struct Task {
  explicit Task(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;  // the task runs and is cancelled only here
  asio::cancellation_signal signal;
  bool cancelled = false;  // guarded by the service's mutex
  bool finished = false;   // likewise; a task may finish before it is entered in the table
  bool working = true;     // likewise; until its outcome is known (its answer may still go out)
};

}  // namespace

struct Service::State {
  State(std::shared_ptr<const ServerHandler> h, asio::any_io_executor ex, base::log::Spans sp,
        TaskPlacement place)
      : handler(std::move(h)),
        executor(std::move(ex)),
        spread(std::move(place)),
        control(asio::make_strand(executor)),
        spans(std::move(sp)) {}

  std::shared_ptr<const ServerHandler> handler;
  asio::any_io_executor executor;
  TaskPlacement spread;
  asio::strand<asio::any_io_executor> control;  // where the drain waits
  base::log::Spans spans;

  mutable std::mutex mutex;
  std::unordered_multimap<std::string, std::shared_ptr<Task>> tasks;  // by id_key
  std::size_t working = 0;  // tasks whose outcome is not known yet
  bool closed = false;
  asio::steady_timer* drain_waiter = nullptr;
  std::optional<json::value> peer_info;

  // The written `tools/list` result, kept when the handler's listing is fixed.
  std::once_flag tools_text_once;
  std::string tools_text;

  using MethodFn = asio::awaitable<Outcome> (*)(State&, const std::optional<json::value>&);
  struct Method {
    std::string_view name;
    bool params_required;
    MethodFn run;
  };

  static asio::awaitable<Outcome> initialize_method(State& s,
                                                    const std::optional<json::value>& params) {
    auto result = s.initialize(params);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return to_json(*result);
  }

  static asio::awaitable<Outcome> ping(State&, const std::optional<json::value>&) {
    co_return std::string("{}");
  }

  // Written straight to text: this is the one listing clients poll, and the schemas are
  // copied only once.
  static std::string write_tools(const ServerHandler& handler) {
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

  static asio::awaitable<Outcome> list_tools(State& s, const std::optional<json::value>&) {
    if (!s.handler->tools_fixed()) co_return write_tools(*s.handler);
    std::call_once(s.tools_text_once, [&s] { s.tools_text = write_tools(*s.handler); });
    co_return s.tools_text;
  }

  static asio::awaitable<Outcome> call_tool(State& s, const std::optional<json::value>& params) {
    const json::object* object = params->if_object();
    if (!object) co_return invalid_params("expected an object");
    const json::value* name = object->if_contains("name");
    if (!name) co_return invalid_params("missing field `name`");
    if (!name->is_string()) co_return invalid_params("`name` must be a string");
    std::optional<json::object> arguments;
    if (const json::value* args = object->if_contains("arguments"); args && !args->is_null()) {
      if (!args->is_object()) co_return invalid_params("`arguments` must be an object");
      arguments = args->get_object();
    }
    std::string tool_name(name->get_string());
    if (const json::value* task = object->if_contains("task"); task && !task->is_null()) {
      // Nothing here runs calls as tasks, so a task request never reaches the handler.
      std::optional<Tool> tool = s.handler->get_tool(tool_name);
      if (tool && !tool->supports_tasks) {
        co_return std::unexpected(ErrorObject{kInvalidParams, std::string(kToolWithoutTasks)});
      }
      co_return std::unexpected(ErrorObject{kInternalError, std::string(kTasksNotImplemented)});
    }
    auto result = co_await s.handler->call_tool(std::move(tool_name), std::move(arguments));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return to_json(*result);
  }

  template <const char* Text>
  static asio::awaitable<Outcome> fixed(State&, const std::optional<json::value>&) {
    co_return std::string(Text);
  }

  static constexpr char kPrompts[] = R"({"prompts":[]})";
  static constexpr char kResources[] = R"({"resources":[]})";
  static constexpr char kResourceTemplates[] = R"({"resourceTemplates":[]})";

  static constexpr Method kMethods[] = {
      {"initialize", true, &initialize_method},
      {"ping", false, &ping},
      {"tools/list", false, &list_tools},
      {"tools/call", true, &call_tool},
      {"prompts/list", false, &fixed<kPrompts>},
      {"resources/list", false, &fixed<kResources>},
      {"resources/templates/list", false, &fixed<kResourceTemplates>},
  };

  asio::awaitable<Outcome> dispatch(const Request& request) {
    for (const Method& method : kMethods) {
      if (method.name != request.method) continue;
      if (method.params_required && !request.params) {
        co_return invalid_params("missing params");
      }
      co_return co_await method.run(*this, request.params);
    }
    co_return std::unexpected(ErrorObject{kMethodNotFound, request.method});
  }

  std::expected<json::object, ErrorObject> initialize(const std::optional<json::value>& params) {
    if (!params || !params->is_object()) return invalid_params("expected an object");
    const json::value* requested = params->get_object().if_contains("protocolVersion");
    if (!requested || !requested->is_string()) {
      return invalid_params("`protocolVersion` must be a string");
    }
    std::string_view version = kLatestProtocolVersion;
    if (std::ranges::find(kProtocolVersions, std::string_view(requested->get_string())) !=
        kProtocolVersions.end()) {
      version = requested->get_string();
    }
    ServerInfo info = handler->server_info();
    json::object result;
    result["protocolVersion"] = version;
    result["capabilities"] = std::move(info.capabilities);
    result["serverInfo"] = {{"name", std::move(info.name)}, {"version", std::move(info.version)}};
    if (info.instructions) result["instructions"] = std::move(*info.instructions);

    bool first = false;
    {
      std::lock_guard lock(mutex);
      if (!peer_info) {
        peer_info = *params;
        first = true;
      }
    }
    if (first && base::log::enabled(Level::kInfo, kLogTarget)) {
      base::log::info(kLogTarget, "Service initialized as server",
                      {base::log::display("peer_info", to_json(*params))}, spans);
    }
    return result;
  }

  // The task has its outcome: a request arriving from now on does not overlap it.
  void stop_working(Task& task) {
    std::lock_guard lock(mutex);
    if (!task.working) return;
    task.working = false;
    --working;
  }

  bool suppressed(const Task& task) const {
    std::lock_guard lock(mutex);
    return task.cancelled || closed;
  }

  static asio::awaitable<void> run_request(std::shared_ptr<State> state, std::shared_ptr<Task> task,
                                           Request request, std::shared_ptr<MessageSink> reply) {
    std::optional<Outcome> outcome;
    std::string exception_text;
    try {
      outcome = co_await state->dispatch(request);
    } catch (const std::exception& e) {
      // A handler's own exception (a cancelled one's included) ends only this request.
      exception_text = e.what();
    }
    state->stop_working(*task);
    // A response must go out whole: from here the client's cancellation no longer applies.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (state->suppressed(*task)) co_return;
    std::string text;
    if (!outcome) {
      text = error_message(&request.id, ErrorObject{kInternalError, exception_text});
    } else if (*outcome) {
      text = result_message(request.id, std::string_view(**outcome));
    } else {
      text = error_message(&request.id, outcome->error());
    }
    auto sent = co_await reply->send(std::move(text));
    if (!sent) {
      base::log::error(kLogTarget, "failed to send response",
                       {base::log::display("id", id_key(request.id)),
                        base::log::text("error", sent.error().message())},
                       state->spans);
    }
  }

  static void finish(const std::shared_ptr<State>& state, const std::string& key,
                     const std::shared_ptr<Task>& task) {
    state->stop_working(*task);
    std::lock_guard lock(state->mutex);
    task->finished = true;
    auto [first, last] = state->tasks.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == task) {
        state->tasks.erase(it);
        break;
      }
    }
    if (state->tasks.empty() && state->drain_waiter) {
      asio::post(state->control, [state] {
        std::lock_guard lock(state->mutex);
        if (state->drain_waiter) state->drain_waiter->cancel();
      });
    }
  }

  static void start(const std::shared_ptr<State>& state, Request request,
                    std::shared_ptr<MessageSink> reply) {
    bool others_running = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) return;
      // Counted by outcome rather than by table entry: the previous call's entry may still be
      // there although its answer has already gone out and brought this request.
      others_running = state->working > 0;
      ++state->working;
    }
    // Only tool calls are worth moving: the other methods answer at once, and moving them
    // would cost more hand-offs than their work.
    const bool movable = others_running && state->spread && request.method == "tools/call";
    auto task =
        std::make_shared<Task>(asio::make_strand(movable ? state->spread() : state->executor));
    std::string key = id_key(request.id);
    // The slot is connected here, before the task can be found in the table, so every later
    // cancellation (posted to the task's strand) finds the coroutine's handler in place.
    asio::co_spawn(
        task->strand, run_request(state, task, std::move(request), std::move(reply)),
        asio::bind_cancellation_slot(task->signal.slot(), [state, task, key](std::exception_ptr) {
          finish(state, key, task);
        }));
    std::lock_guard lock(state->mutex);
    if (!task->finished) state->tasks.emplace(std::move(key), task);
  }

  // Runs on `control`, where the wake-up from `finish` is delivered. A coroutine function, not a
  // capturing lambda: with g++ 12 the lambda form released its captured state once too often
  // (a use-after-free under ASan).
  static asio::awaitable<bool> drain_on_control(std::shared_ptr<State> state,
                                                std::chrono::milliseconds timeout) {
    asio::steady_timer timer(state->control, timeout);
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) co_return true;
      state->drain_waiter = &timer;
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    state->drain_waiter = nullptr;
    co_return state->tasks.empty();
  }

  static void emit_cancellation(const std::vector<std::shared_ptr<Task>>& tasks) {
    for (const auto& task : tasks) {
      asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    }
  }

  void cancel(const RequestId& id) {
    std::vector<std::shared_ptr<Task>> hit;
    {
      std::lock_guard lock(mutex);
      auto [first, last] = tasks.equal_range(id_key(id));
      for (auto it = first; it != last; ++it) {
        if (!it->second->cancelled) {
          it->second->cancelled = true;
          hit.push_back(it->second);
        }
      }
    }
    if (hit.empty()) return;
    emit_cancellation(hit);
    base::log::info(kLogTarget, "task cancelled", {base::log::display("id", id_key(id))}, spans);
  }

  void notify(const Notification& notification) {
    const std::string& method = notification.method;
    if (method == "notifications/cancelled") {
      const json::object* params = notification.params ? notification.params->if_object() : nullptr;
      const json::value* id = params ? params->if_contains("requestId") : nullptr;
      if (id && (id->is_string() || id->is_int64() || id->is_uint64())) cancel(*id);
      return;
    }
    if (method.starts_with("notifications/")) return;
    if (base::log::enabled(Level::kTrace, kLogTarget)) {
      base::log::trace(kLogTarget,
                       fmt::format("Ignoring non-MCP notification '{}' for compatibility", method),
                       {}, spans);
    }
  }
};

std::string_view to_string(QuitReason reason) {
  switch (reason) {
    case QuitReason::kClosed:
      return "closed";
  }
  return "unknown";
}

Service::Service(std::shared_ptr<const ServerHandler> handler, asio::any_io_executor executor,
                 base::log::Spans spans, TaskPlacement spread)
    : state_(std::make_shared<State>(std::move(handler), std::move(executor), std::move(spans),
                                     std::move(spread))) {}

Service::~Service() { cancel_all(); }

std::expected<json::object, ErrorObject> Service::initialize(
    const std::optional<json::value>& params) {
  return state_->initialize(params);
}

void Service::handle(Message message, std::shared_ptr<MessageSink> reply) {
  if (auto* request = std::get_if<Request>(&message)) {
    State::start(state_, std::move(*request), std::move(reply));
  } else if (auto* notification = std::get_if<Notification>(&message)) {
    state_->notify(*notification);
  }
  // Responses answer requests this server never sends.
}

asio::awaitable<bool> Service::drain(std::chrono::milliseconds timeout) {
  co_return co_await asio::co_spawn(state_->control, State::drain_on_control(state_, timeout),
                                    asio::use_awaitable);
}

void Service::cancel_all() {
  std::vector<std::shared_ptr<Task>> all;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& [key, task] : state_->tasks) {
      task->cancelled = true;
      all.push_back(task);
    }
  }
  State::emit_cancellation(all);
}

std::size_t Service::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

std::optional<json::value> Service::peer_info() const {
  std::lock_guard lock(state_->mutex);
  return state_->peer_info;
}

namespace {

void log_parse_error(const ParseFailure& failure, const base::log::Spans& spans) {
  if (!base::log::enabled(Level::kDebug, kLogTarget)) return;
  base::log::debug(kLogTarget, fmt::format("Parse error on incoming message: {}", failure.error),
                   {}, spans);
}

std::string parse_error_response(const ParseFailure& failure) {
  return error_message(failure.id ? &*failure.id : nullptr,
                       ErrorObject{kParseError, "Parse error"});
}

void log_read_error(const base::Report& error, const base::log::Spans& spans) {
  base::log::error(kLogTarget, fmt::format("Error reading from stream: {}", error.message()), {},
                   spans);
}

// Reads until the client's `initialize` request has been answered.
asio::awaitable<base::Result<void>> handshake(Service& service, Connection& connection,
                                              const base::log::Spans& spans) {
  while (true) {
    auto received = co_await connection.receive();
    if (!received) log_read_error(received.error(), spans);
    if (!received || !*received) co_return base::fail(std::string(kClosedBeforeInitialize));

    auto message = parse_message(**received);
    if (!message) {
      // A line that is not a message does not end the handshake: a client expects the same
      // answer as later on and may still initialise.
      log_parse_error(message.error(), spans);
      auto sent = co_await connection.send(parse_error_response(message.error()));
      if (!sent) co_return std::unexpected(send_failure(sent.error(), kSendingErrorResponse));
      continue;
    }
    auto* request = std::get_if<Request>(&*message);
    if (request && request->method == "ping") {
      auto sent = co_await connection.send(result_message(request->id, json::object()));
      if (!sent) co_return std::unexpected(send_failure(sent.error(), kSendingPingResponse));
      continue;
    }
    if (!request || request->method != "initialize") {
      co_return base::fail(fmt::format("{}{}", kUnexpectedFirstMessage, describe(*message)));
    }
    auto result = service.initialize(request->params);
    if (!result) {
      auto sent = co_await connection.send(error_message(&request->id, result.error()));
      if (!sent) co_return std::unexpected(send_failure(sent.error(), kSendingErrorResponse));
      co_return base::fail(fmt::format("{}{}", kInitializeFailed, render(result.error())));
    }
    auto sent = co_await connection.send(result_message(request->id, *result));
    if (!sent) co_return std::unexpected(send_failure(sent.error(), kSendingInitializeResponse));
    co_return base::Result<void>{};
  }
}

}  // namespace

asio::awaitable<base::Result<QuitReason>> serve(std::shared_ptr<const ServerHandler> handler,
                                                std::shared_ptr<Connection> connection,
                                                ServeOptions options) {
  base::log::Spans spans = options.spans.enter(base::log::Span{"serve_inner", {}});
  Service service(std::move(handler), co_await asio::this_coro::executor, spans,
                  std::move(options.spread));

  auto handshake_done = co_await handshake(service, *connection, spans);
  if (!handshake_done) co_return std::unexpected(std::move(handshake_done.error()));

  while (true) {
    auto received = co_await connection->receive();
    if (!received) {
      log_read_error(received.error(), spans);
      break;
    }
    if (!*received) break;
    auto message = parse_message(**received);
    if (!message) {
      log_parse_error(message.error(), spans);
      auto sent = co_await connection->send(parse_error_response(message.error()));
      if (!sent) {
        base::log::error(kLogTarget, "failed to send response",
                         {base::log::text("error", sent.error().message())}, spans);
      }
      continue;
    }
    service.handle(std::move(*message), connection);
  }

  base::log::info(kLogTarget, "input stream terminated", {}, spans);
  auto deadline = std::chrono::steady_clock::now() + options.drain_timeout;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  bool drained = co_await service.drain(options.drain_timeout);
  if (!drained) service.cancel_all();
  if (drained) drained = co_await connection->flush(remaining());
  if (!drained) base::log::warn(kLogTarget, "timed out draining in-flight responses", {}, spans);

  QuitReason reason = QuitReason::kClosed;
  base::log::info(kLogTarget, "serve finished",
                  {base::log::display("quit_reason", std::string(to_string(reason)))}, spans);
  co_return reason;
}

}  // namespace mcp
