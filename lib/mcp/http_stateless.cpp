#include "mcp/http_stateless.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <string>
#include <utility>

#include "mcp/http_checks.hpp"
#include "mcp/http_events.hpp"
#include "mcp/service.hpp"

namespace mcp::streamable {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kToolCallMethod = "tools/call";

Response rpc_answer(const RequestId* id, const RpcRefusal& refusal) {
  return Response{refusal.status, error_message(id, refusal.error), {}, kJson};
}

}  // namespace

Response unreadable(const ParseFailure& failure) {
  return rpc_answer(failure.id ? &*failure.id : nullptr,
                    RpcRefusal{400, unreadable_error(failure)});
}

std::variant<Response, StatelessCall> check_stateless(const IncomingRequest& http,
                                                      Envelope envelope, bool stopping) {
  if (std::holds_alternative<Notification>(*envelope.message)) return Response{202, {}};
  const Request* rpc = envelope.request();
  if (!rpc) {
    return rpc_answer(nullptr,
                      RpcRefusal{400, {kInvalidRequest, std::string(kInvalidRequestText)}});
  }
  take_as_stateless(envelope);
  // A malformed `_meta` (a missing version too) is refused before the headers are compared with
  // it; an unsupported version only once they agree on it.
  if (envelope.malformed) return rpc_answer(&rpc->id, RpcRefusal{400, *envelope.malformed});
  const StandardHeaders headers{http.header(kVersionHeader), http.header(kMethodHeader),
                                http.header(kNameHeader)};
  const boost::json::value* params = rpc->params ? &*rpc->params : nullptr;
  if (auto refused = check_standard_headers(headers, *envelope.version, rpc->method, params,
                                            envelope.unsupported)) {
    return rpc_answer(&rpc->id, *refused);
  }
  if (stopping) return Response{503, std::string(kShuttingDown)};
  return StatelessCall{std::move(envelope)};
}

asio::awaitable<bool> serve_stateless(Exchange& exchange,
                                      std::shared_ptr<const ServerHandler> handler,
                                      Envelope envelope, const base::log::Spans& spans) {
  // Emitted where the request runs: the watch runs on the connection's executor, as this does.
  // Only a tool call waits on anything (its forge, the key store); every other method is
  // answered from what the server holds before a close could be seen, and watching the socket
  // would cost it a reactor registration and a cancelled wait.
  const bool waits = envelope.request()->method == kToolCallMethod;
  std::shared_ptr<asio::cancellation_signal> cancel;
  if (waits) {
    cancel = std::make_shared<asio::cancellation_signal>();
    exchange.watch_close([cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  // Chosen before the co_await: inside one, g++ 12 evaluated both arms of this conditional, the
  // tool call's through a null `cancel` (see the rule at serve() in service.cpp).
  const asio::cancellation_slot slot = cancel ? cancel->slot() : asio::cancellation_slot();
  StatelessReply reply =
      co_await answer_stateless(std::move(handler), std::move(envelope), slot, spans);
  if (waits) exchange.end_watch();
  if (reply.cancelled) co_return false;
  if (reply.notifications.empty()) {
    const Response answer{status_for_error(reply.error_code.value_or(0)), std::move(reply.answer),
                          {}, kJson};
    co_return co_await exchange.respond(answer);
  }
  // Notifications come before the answer: all of it as one stream that ends with the answer.
  Response events{
      200, {}, {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}}, "text/event-stream"};
  for (const std::string& message : reply.notifications) events.text += message_event(message);
  events.text += message_event(reply.answer);
  co_return co_await exchange.respond(events);
}

}  // namespace mcp::streamable
