/*
 * Routes one JSON-RPC request through a fixed table of methods and turns the outcome into the text
 * of an answer. run_method wraps dispatch, which finds the row by method name and by the call's
 * revision (session or stateless), refuses missing required params and awaits the row's coroutine.
 * An exception becomes kInternalError, logged unless the request was stopped. answer_stateless
 * answers a stateless request on its own. answer_alone runs the method with a Gathering sink that
 * collects what goes out before the answer. A StatelessCancel shared with the caller's
 * cancellation slot can stop the run, and then the gathered messages are dropped and the reply is
 * marked cancelled.
 */
#include "mcp/methods.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Logs under the request's id_key, so an integer id and a string id with the same digits stay
// distinct in the log.
void log_exception(const RequestId& id, std::string_view what, const base::log::Spans& spans) {
  base::log::error(kLogTarget, "request failed with an exception",
                   {base::log::display("id", id_key(id)), base::log::text("error", what)}, spans);
}

// Which revisions know a method.
enum Serves : unsigned char { kSessions = 1, kStateless = 2, kBoth = kSessions | kStateless };

// One row of kMethods. `run` is reached only when the name matches and the call's revision bit is
// set in `serves`. A row with `params_required` refuses a request without params before `run` is
// called.
struct Method {
  std::string_view name;
  Serves serves;
  bool params_required;
  asio::awaitable<MethodResult> (*run)(const MethodCall&);
};

// A stateless request's parameters are an object: they hold its `_meta`.
const json::object& stateless_params(const Request& request) {
  // A static empty object is returned when params is absent or not an object, so the returned
  // reference stays valid after the call.
  static const json::object kNone;
  const json::object* params = request.params ? request.params->if_object() : nullptr;
  return params ? *params : kNone;
}

asio::awaitable<MethodResult> initialize_method(const MethodCall& c) {
  // Only session calls reach here, because initialize is kSessions only, so `c.session` is the
  // handshake state whose initialize builds the result.
  auto result = c.session->initialize(c.request.params);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_json(*result);
}

asio::awaitable<MethodResult> ping(const MethodCall&) { co_return std::string("{}"); }

asio::awaitable<MethodResult> list_tools(const MethodCall& c) {
  // A stateless listing goes to the stateless module. A session listing reuses the text already
  // held in written().session_tools, or else produces it through write_session_tools.
  if (c.stateless) co_return co_await stateless::list_tools(c.handler, stateless_params(c.request));
  const auto& written = c.handler.written().session_tools;
  if (written) co_return *written;
  co_return write_session_tools(c.handler);
}

asio::awaitable<MethodResult> call_tool(const MethodCall& c) {
  if (c.stateless) co_return co_await stateless::call_tool(c.handler, stateless_params(c.request));
  // `params` is present here: tools/call requires params, and the stateless case has already
  // returned.
  const json::object* object = c.request.params->if_object();
  if (!object) co_return invalid_params("expected an object");
  // The error from read_tool_call is passed on unchanged as the call's error.
  auto tool = read_tool_call(c.handler, *object, true);
  if (!tool) co_return std::unexpected(std::move(tool.error()));
  co_return co_await c.handler.call_tool(std::move(tool->name), std::move(tool->arguments));
}

asio::awaitable<MethodResult> discover(const MethodCall& c) {
  co_return stateless::discover(c.handler);
}

asio::awaitable<MethodResult> listen(const MethodCall& c) {
  co_return co_await stateless::listen(c.handler, c.request, stateless_params(c.request), c.reply,
                                       c.stopped);
}

// Each template instance answers with its own constant JSON text, which serves the empty prompt
// and resource lists.
template <const char* Text>
asio::awaitable<MethodResult> fixed(const MethodCall&) {
  co_return std::string(Text);
}

constexpr char kPrompts[] = R"({"prompts":[]})";
constexpr char kResources[] = R"({"resources":[]})";
constexpr char kResourceTemplates[] = R"({"resourceTemplates":[]})";

// Every method either revision knows. A method outside its revisions does not exist there: the
// session revisions' `initialize` and `ping` are -32601 to a stateless request, and
// `server/discover` is to a session.
constexpr Method kMethods[] = {
    {"initialize", kSessions, true, &initialize_method},
    {"ping", kSessions, false, &ping},
    {"tools/list", kBoth, false, &list_tools},
    {"tools/call", kBoth, true, &call_tool},
    {"prompts/list", kSessions, false, &fixed<kPrompts>},
    {"resources/list", kSessions, false, &fixed<kResources>},
    {"resources/templates/list", kSessions, false, &fixed<kResourceTemplates>},
    {"server/discover", kStateless, false, &discover},
    {"subscriptions/listen", kStateless, false, &listen},
};

// A linear scan of the nine rows. A name that matches in the wrong revision is skipped like any
// non-match, so server/discover from a session falls through to kMethodNotFound, whose message is
// the method's name.
asio::awaitable<MethodResult> dispatch(const MethodCall& c) {
  const Serves revision = c.stateless ? kStateless : kSessions;
  for (const Method& method : kMethods) {
    if (method.name != c.request.method || (method.serves & revision) == 0) continue;
    if (method.params_required && !c.request.params) co_return invalid_params("missing params");
    co_return co_await method.run(c);
  }
  co_return std::unexpected(ErrorObject{kMethodNotFound, c.request.method});
}

}  // namespace

asio::awaitable<MethodResult> run_method(const MethodCall& c, const base::log::Spans& spans) {
  std::string what;
  try {
    co_return co_await dispatch(c);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = kUnknownException;
  }
  // A stopped request's exception is still answered with kInternalError, but it is not logged.
  if (!c.stopped()) log_exception(c.request.id, what, spans);
  co_return std::unexpected(ErrorObject{kInternalError, std::move(what)});
}

namespace {

// Gathers what a stateless request sends before its answer; only its own coroutine sends.
class Gathering final : public MessageSink {
 public:
  explicit Gathering(std::vector<std::string>& out) : out_(out) {}
  // Never fails: each message is appended to the caller's vector in sending order and becomes part
  // of the StatelessReply.
  asio::awaitable<base::Result<void>> send(std::string message) override {
    out_.push_back(std::move(message));
    co_return base::Result<void>{};
  }

 private:
  std::vector<std::string>& out_;
};

// A stateless request's cancellation, on the executor it runs on: the caller's slot sets
// `requested` (which a request not started yet sees) and passes the signal on to the task.
struct StatelessCancel {
  // Emitted by the caller's slot handler. Bound to the spawned task, it reaches what the handler
  // awaits.
  asio::cancellation_signal task;
  // Set before the signal is emitted, so stopped() sees the cancellation even when the task had
  // not begun awaiting.
  bool requested = false;
};

// Takes the handler and the cancellation by shared_ptr and the envelope by value, so everything it
// reads lives in its own frame even when it is spawned. A present verdict is answered without
// running the method. Otherwise the method runs only if the request is not yet stopped. The stop
// is checked again at the end, so a cancellation during the run discards both the gathered
// notifications and the answer.
asio::awaitable<StatelessReply> answer_alone(std::shared_ptr<const ServerHandler> handler,
                                             Envelope envelope,
                                             std::shared_ptr<const StatelessCancel> cancel,
                                             base::log::Spans spans) {
  StatelessReply reply;
  // Requires an envelope that holds a request; the verdict path uses its id too.
  const Request& request = *envelope.request();
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // True when the shared flag is set or this coroutine's own cancellation state shows any
  // cancellation.
  const std::function<bool()> stopped = [cancellation, &cancel] {
    return cancel->requested || cancellation.cancelled() != asio::cancellation_type::none;
  };
  MethodResult result;
  if (const auto& verdict = envelope.verdict()) {
    result = std::unexpected(*verdict);
  } else if (!stopped()) {
    Gathering gathering(reply.notifications);
    // `true` marks the call stateless and the session is null, so dispatch uses only the
    // kStateless rows.
    const MethodCall method_call{*handler, request, true, gathering, stopped, nullptr};
    result = co_await run_method(method_call, spans);
  }
  if (stopped()) {
    reply.notifications.clear();
    reply.cancelled = true;
  } else if (result) {
    reply.answer = result_message(request.id, std::string_view(*result));
  } else {
    // The code is kept beside the answer text as well as inside it.
    reply.error_code = result.error().code;
    reply.answer = error_message(&request.id, result.error());
  }
  co_return reply;
}

}  // namespace

asio::awaitable<StatelessReply> answer_stateless(std::shared_ptr<const ServerHandler> handler,
                                                 Envelope envelope,
                                                 asio::cancellation_slot cancel,
                                                 base::log::Spans spans) {
  auto cancellation = std::make_shared<StatelessCancel>();
  if (!cancel.is_connected()) {
    // Nothing can cancel it: answered right here, without a spawn and its hand-back.
    co_return co_await answer_alone(std::move(handler), std::move(envelope), cancellation,
                                    std::move(spans));
  }
  // Runs at most once per request: a repeated signal returns early because `requested` is already
  // set.
  cancel.assign(
      [cancellation, id = id_key(envelope.request()->id), spans](asio::cancellation_type type) {
        if (cancellation->requested) return;
        cancellation->requested = true;
        cancellation->task.emit(type);
        base::log::info(kLogTarget, "task cancelled", {base::log::display("id", id)}, spans);
      });
  // Spawned so that the signal reaches the handler's own operations (a forge request, a timer).
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto answering = answer_alone(std::move(handler), std::move(envelope), cancellation,
                                std::move(spans));
  // Binding the task signal's slot gives the spawned coroutine a cancellation state driven by
  // `cancellation->task`, so emit reaches the operations the handler awaits.
  auto reply = co_await asio::co_spawn(
      executor, std::move(answering),
      asio::bind_cancellation_slot(cancellation->task.slot(), asio::use_awaitable));
  // Cleared once the reply is in, so a later cancellation of the caller no longer runs the
  // handler, which captured this request's state.
  cancel.clear();
  co_return reply;
}
}  // namespace mcp
