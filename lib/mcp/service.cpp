#include "mcp/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/methods.hpp"
#include "mcp/stateless.hpp"

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using base::log::Level;

namespace {

// Error texts of the handshake.
constexpr std::string_view kClosedBeforeInitialize = "connection closed: initialize request";
constexpr std::string_view kUnexpectedFirstMessage = "expect initialized request, but received: ";
constexpr std::string_view kInitializeFailed = "initialize failed: ";
constexpr std::string_view kSendingInitializeResponse = "sending initialize response";
constexpr std::string_view kSendingPingResponse = "sending pre-init ping response";
constexpr std::string_view kSendingErrorResponse = "sending error response";

constexpr std::string_view kMessageTooLong = "message longer than the transport's limit";

std::string render(const ErrorObject& error) {
  return fmt::format("{}: {}", error.code, error.message);
}

base::Report send_failure(const base::Report& error, std::string_view context) {
  return base::Report(fmt::format("Send message error {}, when {}", error.message(), context));
}

struct Task {
  Task(asio::strand<asio::any_io_executor> s, OnEnd done)
      : strand(std::move(s)), on_end(std::move(done)) {}
  asio::strand<asio::any_io_executor> strand;  // the task runs and is cancelled only here
  asio::any_io_executor arrival;               // where its message arrived
  asio::cancellation_signal signal;
  OnEnd on_end;
  // Answered without dispatch: a refused duplicate id, or a stateless request's verdict.
  std::optional<MethodResult> preset;
  std::string key;                // id_key of the request; empty when not tracked by id
  bool stateless = false;
  bool cancelled = false;         // guarded by the service's mutex
  Ending ending = Ending::kAbandoned;  // set by the task itself before it ends
};

void call(OnEnd& on_end, Ending ending) {
  if (on_end) on_end(ending);
}

}  // namespace

struct Service::State final : detail::Handshake {
  State(std::shared_ptr<const ServerHandler> h, asio::any_io_executor ex, base::log::Spans sp,
        TaskPlacement place, std::size_t max)
      : handler(std::move(h)),
        executor(std::move(ex)),
        spread(std::move(place)),
        control(asio::make_strand(executor)),
        spans(std::move(sp)),
        max_in_flight(std::max<std::size_t>(max, 1)) {}

  std::shared_ptr<const ServerHandler> handler;
  asio::any_io_executor executor;
  TaskPlacement spread;
  asio::strand<asio::any_io_executor> control;  // where the drain waits
  base::log::Spans spans;
  const std::size_t max_in_flight;

  mutable std::mutex mutex;
  // Requests whose outcome is not known yet, by id_key: the ones a cancellation can still stop
  // and whose ids a new request may not reuse. An entry leaves before its answer is written, so
  // a client that reuses an id once answered is never refused.
  std::unordered_map<std::string, std::shared_ptr<Task>> running;
  std::size_t live = 0;  // request tasks admitted and not ended (answers being written included)
  // Of those, how many arrived on each executor (a worker: few entries).
  std::vector<std::pair<asio::any_io_executor, std::size_t>> arrivals;
  // Requests waiting for `live` to fall below `max_in_flight`, oldest first: each resumes its
  // waiter on the waiter's own executor. A list, not a deque: there are waiters only under
  // overload, and an empty deque still holds over half a KiB, paid by every idle session.
  std::list<std::move_only_function<void()>> room_waiters;
  bool closed = false;
  bool initialized = false;
  bool stateless_taken = false;
  asio::steady_timer* drain_waiter = nullptr;
  std::optional<json::value> peer_info;

  std::expected<json::object, ErrorObject> initialize(
      const std::optional<json::value>& params) override {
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
      initialized = true;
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

  // The count of running tasks that arrived on `executor`; called under `mutex`.
  std::size_t& arrived_count(const asio::any_io_executor& executor) {
    for (auto& [where, count] : arrivals) {
      if (where == executor) return count;
    }
    return arrivals.emplace_back(executor, 0).second;
  }

  // One task that arrived on `executor` ended; an executor without any leaves the list, which
  // so holds only those with tasks running. Called under `mutex`.
  void leave(const asio::any_io_executor& executor) {
    for (auto it = arrivals.begin(); it != arrivals.end(); ++it) {
      if (it->first != executor) continue;
      if (--it->second == 0) {
        *it = std::move(arrivals.back());
        arrivals.pop_back();
      }
      return;
    }
  }

  // Takes the task out of the running table (if it is still there); true when its answer must
  // not be written.
  bool settle(Task& task) {
    std::lock_guard lock(mutex);
    if (!task.key.empty()) {
      auto it = running.find(task.key);
      if (it != running.end() && it->second.get() == &task) running.erase(it);
    }
    return task.cancelled || closed;
  }

  bool stopped(const Task& task) const {
    std::lock_guard lock(mutex);
    return task.cancelled || closed;
  }

  asio::awaitable<MethodResult> outcome_of(const Task& task, const Request& request,
                                           MessageSink& reply) {
    if (task.preset) co_return *task.preset;
    const std::function<bool()> stopped = [this, &task] { return this->stopped(task); };
    const MethodCall method_call{*handler, request, task.stateless, reply, stopped, this};
    co_return co_await run_method(method_call, spans);
  }

  static asio::awaitable<void> run_request(std::shared_ptr<State> state, std::shared_ptr<Task> task,
                                           Request request, std::shared_ptr<MessageSink> reply) {
    std::optional<MethodResult> outcome;
    // A request cancelled before it started is not worth starting.
    if (!state->stopped(*task)) outcome = co_await state->outcome_of(*task, request, *reply);
    const bool suppressed = state->settle(*task);
    // An answer must go out whole: from here the client's cancellation no longer applies.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (suppressed || !outcome) {
      std::lock_guard lock(state->mutex);
      task->ending = task->cancelled ? Ending::kCancelled : Ending::kAbandoned;
      co_return;
    }
    std::string text = *outcome ? result_message(request.id, std::string_view(**outcome))
                                : error_message(&request.id, outcome->error());
    auto sent = co_await reply->send(std::move(text));
    task->ending = sent ? Ending::kAnswered : Ending::kSendFailed;
    if (!sent) {
      base::log::error(kLogTarget, "failed to send response",
                       {base::log::display("id", id_key(request.id)),
                        base::log::text("error", sent.error().message())},
                       state->spans);
    }
  }

  static void finish(const std::shared_ptr<State>& state, const std::shared_ptr<Task>& task,
                     std::exception_ptr escaped) {
    if (escaped) {
      // Only the writing of an answer can get here (the handler's own exceptions are answered):
      // the answer did not go out.
      std::string what(kUnknownException);
      try {
        std::rethrow_exception(escaped);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      base::log::error(kLogTarget, "failed to send response", {base::log::text("error", what)},
                       state->spans);
      task->ending = Ending::kSendFailed;
    }
    state->settle(*task);
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(state->mutex);
      state->leave(task->arrival);
      if (--state->live == 0 && state->drain_waiter) {
        asio::post(state->control, [state] {
          std::lock_guard lock(state->mutex);
          if (state->drain_waiter) state->drain_waiter->cancel();
        });
      }
      if (!state->room_waiters.empty()) {
        next = std::move(state->room_waiters.front());
        state->room_waiters.pop_front();
      }
    }
    if (next) next();
    call(task->on_end, task->ending);
  }

  // Counts a request in once fewer than `max_in_flight` run, waiting until then; false when the
  // service closed first.
  static asio::awaitable<bool> admit(std::shared_ptr<State> state) {
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (state->closed) co_return false;
        if (state->live < state->max_in_flight) {
          ++state->live;
          co_return true;
        }
      }
      // A plain pointer, not the shared_ptr: the lambda is made inside co_await (see the rule
      // at serve()), and `state` outlives it.
      State* self = state.get();
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [self](auto handler) {
            auto executor = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
            // Posted, never run here: the waiter has not suspended yet.
            std::move_only_function<void()> resume = [handler = std::move(handler),
                                                      executor]() mutable {
              asio::post(executor, std::move(handler));
            };
            std::unique_lock lock(self->mutex);
            if (self->closed || self->live < self->max_in_flight) {
              lock.unlock();
              resume();
              return;
            }
            self->room_waiters.push_back(std::move(resume));
          },
          asio::use_awaitable);
    }
  }

  // Starts an admitted request's task; `here` is the executor of the transport that handed it
  // over.
  static void start(const std::shared_ptr<State>& state, const asio::any_io_executor& here,
                    Request request, std::shared_ptr<MessageSink> reply, OnEnd on_end,
                    bool stateless, std::optional<MethodResult> preset) {
    std::string key = id_key(request.id);
    bool duplicate = false;
    bool others_here = false;
    {
      std::lock_guard lock(state->mutex);
      duplicate = state->running.contains(key);
      auto& arrived = state->arrived_count(here);
      others_here = arrived > 0;
      ++arrived;
    }
    // Only tool calls are worth moving: the other methods answer at once, and moving them
    // would cost more hand-offs than their work. Nor is a call moved when the requests running
    // beside it arrived on other workers (other connections of an HTTP session): this worker
    // is not the one they keep busy.
    const bool movable =
        !duplicate && others_here && state->spread && request.method == "tools/call";
    auto task = std::make_shared<Task>(
        asio::make_strand(movable ? state->spread() : here), std::move(on_end));
    task->arrival = here;
    task->stateless = stateless;
    if (duplicate) {
      // The request already running under this id keeps it; this one is refused.
      task->preset = std::unexpected(ErrorObject{kInvalidRequest, std::string(kInvalidRequestText)});
    } else {
      task->preset = std::move(preset);
      task->key = std::move(key);
      std::lock_guard lock(state->mutex);
      // Entered before the task is spawned, so a request that follows at once sees its id.
      state->running.emplace(task->key, task);
    }
    asio::co_spawn(task->strand, run_request(state, task, std::move(request), std::move(reply)),
                   asio::bind_cancellation_slot(
                       task->signal.slot(),
                       [state, task](std::exception_ptr e) { finish(state, task, std::move(e)); }));
  }

  // Runs on `control`, where the wake-up from `finish` is delivered. A coroutine function, not a
  // capturing lambda spawned inside co_await: see the rule at serve().
  static asio::awaitable<bool> drain_on_control(std::shared_ptr<State> state,
                                                std::chrono::milliseconds timeout) {
    asio::steady_timer timer(state->control, timeout);
    {
      std::lock_guard lock(state->mutex);
      if (state->live == 0) co_return true;
      state->drain_waiter = &timer;
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    state->drain_waiter = nullptr;
    co_return state->live == 0;
  }

  static void emit_cancellation(const std::vector<std::shared_ptr<Task>>& tasks) {
    for (const auto& task : tasks) {
      asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    }
  }

  void cancel(const RequestId& id) {
    std::shared_ptr<Task> hit;
    {
      std::lock_guard lock(mutex);
      auto it = running.find(id_key(id));
      if (it == running.end() || it->second->cancelled) return;
      hit = it->second;
      hit->cancelled = true;
    }
    emit_cancellation({hit});
    base::log::info(kLogTarget, "task cancelled", {base::log::display("id", id_key(id))}, spans);
  }

  void close() {
    std::vector<std::shared_ptr<Task>> all;
    std::list<std::move_only_function<void()>> waiting;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto& [key, task] : running) all.push_back(task);
      waiting.swap(room_waiters);
    }
    emit_cancellation(all);
    for (auto& resume : waiting) resume();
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

  asio::awaitable<base::Result<void>> refuse_unparsed(const ParseFailure& failure,
                                                      MessageSink& reply, OnEnd& on_end) {
    if (base::log::enabled(Level::kDebug, kLogTarget)) {
      base::log::debug(kLogTarget,
                       fmt::format("Parse error on incoming message: {}", failure.error), {},
                       spans);
    }
    std::string answer = error_message(failure.id ? &*failure.id : nullptr,
                                       ErrorObject{kParseError, std::string(kParseErrorText)});
    bool handshake_done;
    {
      std::lock_guard lock(mutex);
      handshake_done = initialized;
    }
    // During the handshake too a line that is not a message is answered, and the client may
    // still initialise; but there a failed write ends the connection.
    if (!handshake_done) {
      auto sent = co_await answer_now(reply, std::move(answer), kSendingErrorResponse, on_end);
      co_return sent;
    }
    auto sent = co_await reply.send(std::move(answer));
    if (!sent) {
      base::log::error(kLogTarget, "failed to send response",
                       {base::log::text("error", sent.error().message())}, spans);
    }
    call(on_end, sent ? Ending::kAnswered : Ending::kSendFailed);
    co_return base::Result<void>{};
  }

  // Sends one answer of the handshake before the next message is read; a failure to write it
  // ends the connection.
  static asio::awaitable<base::Result<void>> answer_now(MessageSink& reply, std::string text,
                                                        std::string_view context, OnEnd& on_end) {
    auto sent = co_await reply.send(std::move(text));
    call(on_end, sent ? Ending::kAnswered : Ending::kSendFailed);
    if (!sent) co_return std::unexpected(send_failure(sent.error(), context));
    co_return base::Result<void>{};
  }

  // Until `initialize` has been answered only `ping` is served; anything else ends the
  // connection unanswered.
  asio::awaitable<base::Result<void>> handshake(Message message, MessageSink& reply,
                                                OnEnd& on_end) {
    auto* request = std::get_if<Request>(&message);
    if (request && request->method == "ping") {
      std::string answer = result_message(request->id, json::object());
      auto sent = co_await answer_now(reply, std::move(answer), kSendingPingResponse, on_end);
      co_return sent;
    }
    if (!request || request->method != "initialize") {
      call(on_end, Ending::kNoAnswer);
      co_return base::fail(fmt::format("{}{}", kUnexpectedFirstMessage, describe(message)));
    }
    auto result = initialize(request->params);
    if (!result) {
      std::string answer = error_message(&request->id, result.error());
      auto sent = co_await answer_now(reply, std::move(answer), kSendingErrorResponse, on_end);
      if (!sent) co_return sent;
      co_return base::fail(fmt::format("{}{}", kInitializeFailed, render(result.error())));
    }
    std::string answer = result_message(request->id, *result);
    auto sent = co_await answer_now(reply, std::move(answer), kSendingInitializeResponse, on_end);
    co_return sent;
  }
};

std::string_view to_string(QuitReason reason) {
  switch (reason) {
    case QuitReason::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view to_string(Ending ending) {
  switch (ending) {
    case Ending::kAnswered:
      return "answered";
    case Ending::kSendFailed:
      return "send failed";
    case Ending::kNoAnswer:
      return "no answer";
    case Ending::kCancelled:
      return "cancelled";
    case Ending::kAbandoned:
      return "abandoned";
    case Ending::kRefused:
      return "refused";
  }
  return "unknown";
}

Service::Service(std::shared_ptr<const ServerHandler> handler, asio::any_io_executor executor,
                 base::log::Spans spans, TaskPlacement spread, std::size_t max_in_flight)
    : state_(std::make_shared<State>(std::move(handler), std::move(executor), std::move(spans),
                                     std::move(spread), max_in_flight)) {}

Service::~Service() { close(); }

asio::awaitable<base::Result<void>> Service::handle(Envelope envelope,
                                                    std::shared_ptr<MessageSink> reply,
                                                    OnEnd on_end) {
  bool closed, initialized, stateless_client;
  {
    std::lock_guard lock(state_->mutex);
    closed = state_->closed;
    initialized = state_->initialized;
    if (!closed && envelope.stateless && envelope.request()) state_->stateless_taken = true;
    stateless_client = state_->stateless_taken;
  }
  if (closed) {
    call(on_end, Ending::kRefused);
    co_return base::Result<void>{};
  }
  if (!envelope.message) {
    auto done = co_await state_->refuse_unparsed(envelope.message.error(), *reply, on_end);
    co_return done;
  }
  Message& message = *envelope.message;
  auto* request = std::get_if<Request>(&message);
  auto* notification = std::get_if<Notification>(&message);
  // Before the handshake only a stateless client's messages pass: its requests, and its
  // notifications, which do not always name a version (a cancellation, say).
  const bool passes =
      initialized || envelope.stateless || (notification != nullptr && stateless_client);
  if (!passes) {
    auto done = co_await state_->handshake(std::move(message), *reply, on_end);
    co_return done;
  }
  if (request) {
    if (!co_await State::admit(state_)) {
      call(on_end, Ending::kRefused);
      co_return base::Result<void>{};
    }
    std::optional<MethodResult> preset;
    if (const auto& verdict = envelope.verdict()) preset = std::unexpected(*verdict);
    // The task runs where its message arrived, not where the service was made: an HTTP session
    // is reached over whichever connection its client uses now, and a task elsewhere would cost
    // a hand-off between threads each way (its start, and the wake-up of the writer).
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    State::start(state_, here, std::move(*request), std::move(reply), std::move(on_end),
                 envelope.stateless, std::move(preset));
    co_return base::Result<void>{};
  }
  if (notification) state_->notify(*notification);
  // Responses answer requests this server never sends.
  call(on_end, Ending::kNoAnswer);
  co_return base::Result<void>{};
}

bool Service::initialized() const {
  std::lock_guard lock(state_->mutex);
  return state_->initialized;
}

bool Service::awaiting_handshake() const {
  std::lock_guard lock(state_->mutex);
  return !state_->initialized && !state_->stateless_taken;
}

void Service::cancel(const RequestId& id) { state_->cancel(id); }

asio::awaitable<bool> Service::drain(std::chrono::milliseconds timeout) {
  co_return co_await asio::co_spawn(state_->control, State::drain_on_control(state_, timeout),
                                    asio::use_awaitable);
}

void Service::close() { state_->close(); }

std::size_t Service::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

bool Service::has_room() const {
  std::lock_guard lock(state_->mutex);
  return state_->live < state_->max_in_flight;
}

std::optional<json::value> Service::peer_info() const {
  std::lock_guard lock(state_->mutex);
  return state_->peer_info;
}

asio::awaitable<base::Result<QuitReason>> serve(std::shared_ptr<const ServerHandler> handler,
                                                std::shared_ptr<MessageChannel> channel,
                                                ServeOptions options) {
  base::log::Spans spans = options.spans.enter(base::log::Span{"serve_inner", {}});
  Service service(std::move(handler), co_await asio::this_coro::executor, spans,
                  std::move(options.spread), options.max_in_flight);

  // One rule for co_await in this code: g++ 12 destroys what a lambda captured twice when the
  // lambda is made inside a co_await expression (GCC PR 100611, fixed in GCC 13; seen here as a
  // shared_ptr released once too often under ASan). So no lambda that owns what it captures is
  // made inside a co_await expression: it is named first, or captures plain pointers. The
  // arguments of an awaited coroutine are copied or moved into its frame and are safe. Nor does
  // a co_await sit in a conditional expression, whose result g++ 12 destroyed twice as well.
  while (true) {
    auto received = co_await channel->receive();
    if (!received) {
      base::log::error(kLogTarget,
                       fmt::format("Error reading from stream: {}", received.error().message()), {},
                       spans);
      break;
    }
    if (!*received) break;
    Envelope envelope = (*received)->too_long ? unreadable(std::string(kMessageTooLong))
                                              : classify((*received)->text);
    // Waits while the connection has its most requests in flight: reading stops until one ends.
    auto handled = co_await service.handle(std::move(envelope), channel);
    if (!handled) co_return std::unexpected(std::move(handled.error()));
  }
  // A stateless client needs no handshake; it ends its connection like any other.
  if (service.awaiting_handshake()) co_return base::fail(std::string(kClosedBeforeInitialize));

  base::log::info(kLogTarget, "input stream terminated", {}, spans);
  auto deadline = std::chrono::steady_clock::now() + options.drain_timeout;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
  };
  bool drained = co_await service.drain(options.drain_timeout);
  if (!drained) service.close();
  if (drained) drained = co_await channel->flush(remaining());
  if (!drained) base::log::warn(kLogTarget, "timed out draining in-flight responses", {}, spans);

  QuitReason reason = QuitReason::kClosed;
  base::log::info(kLogTarget, "serve finished",
                  {base::log::display("quit_reason", std::string(to_string(reason)))}, spans);
  co_return reason;
}

}  // namespace mcp
