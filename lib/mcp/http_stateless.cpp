#include "mcp/http_stateless.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/http_checks.hpp"
#include "mcp/http_events.hpp"
#include "mcp/service.hpp"
#include "mcp/stateless.hpp"

namespace mcp::http {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kJson = "application/json";

// Where a request claims the revision it speaks, which makes it stateless.
constexpr std::string_view kVersionClaim = "io.modelcontextprotocol/protocolVersion";

// The code of a JSON-RPC error message, or nullopt for any other message.
std::optional<int> rpc_error_code(std::string_view message) {
  // Only a message that says "error" at all is read again.
  if (message.find("\"error\"") == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(message, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* error = value.get_object().if_contains("error");
  const auto* code =
      error && error->is_object() ? error->get_object().if_contains("code") : nullptr;
  if (!code || !code->is_int64()) return std::nullopt;
  return static_cast<int>(code->get_int64());
}

// What a stateless request's core said, gathered until the request ends.
struct Gathered {
  explicit Gathered(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mutex;
  std::vector<std::string> messages;
  std::optional<Ending> ending;
  // On the connection's executor only.
  asio::steady_timer timer;
  bool woken = false;
};

class GatheringSink final : public MessageSink {
 public:
  explicit GatheringSink(std::shared_ptr<Gathered> gathered) : gathered_(std::move(gathered)) {}
  asio::awaitable<base::Result<void>> send(std::string message) override {
    std::lock_guard lock(gathered_->mutex);
    gathered_->messages.push_back(std::move(message));
    co_return base::Result<void>{};
  }

 private:
  std::shared_ptr<Gathered> gathered_;
};

Response rpc_answer(const RequestId* id, const RpcRefusal& refusal) {
  return Response{refusal.status, error_message(id, refusal.error), {}, kJson};
}

}  // namespace

const boost::json::value* version_claim(const Message& message) {
  if (auto* request = std::get_if<Request>(&message)) return stateless::claim(request->params);
  if (auto* notification = std::get_if<Notification>(&message)) {
    return stateless::claim(notification->params);
  }
  return nullptr;
}

Response unreadable(std::string_view body, const ParseFailure& failure) {
  boost::system::error_code ec;
  (void)boost::json::parse(body, ec);
  const int code = ec ? kParseError : kInvalidRequest;
  const RpcRefusal refusal{400, {code, ec ? "Parse error" : "Invalid Request"}};
  return rpc_answer(failure.id ? &*failure.id : nullptr, refusal);
}

std::variant<Response, StatelessCall> check_stateless(const IncomingRequest& http,
                                                      Message message, bool stopping) {
  if (std::holds_alternative<Notification>(message)) return Response{202, {}};
  auto* rpc = std::get_if<Request>(&message);
  if (!rpc) return rpc_answer(nullptr, RpcRefusal{400, {kInvalidRequest, "Invalid Request"}});
  const boost::json::value* claim = version_claim(message);
  if (!claim) {
    const auto missing = fmt::format("missing `_meta` field `{}`", kVersionClaim);
    return rpc_answer(&rpc->id, RpcRefusal{400, invalid_params(missing).error()});
  }
  // A malformed `_meta` is refused before the headers are compared with it; an unsupported
  // claim only after they agree on it.
  const auto malformed = stateless::check_meta(rpc->params->get_object().at("_meta").get_object());
  if (malformed && malformed->code == kInvalidParams) {
    return rpc_answer(&rpc->id, RpcRefusal{400, *malformed});
  }
  const StandardHeaders headers{http.header(kVersionHeader), http.header(kMethodHeader),
                                http.header(kNameHeader)};
  const boost::json::value* params = rpc->params ? &*rpc->params : nullptr;
  if (auto refused = check_standard_headers(headers, claim->get_string(), rpc->method, params,
                                            kModernProtocolVersions)) {
    return rpc_answer(&rpc->id, *refused);
  }
  if (stopping) return Response{503, std::string(kShuttingDown)};
  return StatelessCall{std::move(*rpc)};
}

// Answers with a core of its own, as JSON, or as an event stream when the core sent more than
// the answer.
asio::awaitable<bool> serve_stateless(Exchange& exchange,
                                      std::shared_ptr<const ServerHandler> handler,
                                      Request request, const base::log::Spans& spans) {
  const auto executor = exchange.executor();
  auto gathered = std::make_shared<Gathered>(executor);
  auto service = std::make_shared<Service>(std::move(handler), executor, spans);
  const RequestId id = request.id;
  OnEnd on_end = [gathered, executor](Ending ending) {
    {
      std::lock_guard lock(gathered->mutex);
      gathered->ending = ending;
    }
    asio::post(executor, [gathered] {
      gathered->woken = true;
      gathered->timer.cancel();
    });
  };
  auto sink = std::make_shared<GatheringSink>(gathered);
  auto handled = co_await service->handle(Message(std::move(request)), sink, std::move(on_end));
  if (!handled) {
    base::log::error(kLogTarget, "a stateless request failed",
                     {base::log::text("error", handled.error().message())}, spans);
    service->close();
    const Response failure{500, std::string(kHandlingFailed)};
    co_return co_await exchange.respond(failure);
  }
  exchange.watch_close([weak = std::weak_ptr(service), id] {
    if (auto s = weak.lock()) s->cancel(id);
  });
  while (!gathered->woken) {
    gathered->timer.expires_at(asio::steady_timer::time_point::max());
    co_await gathered->timer.async_wait(kNoThrow);
  }
  exchange.end_watch();

  std::vector<std::string> messages;
  Ending ending;
  {
    std::lock_guard lock(gathered->mutex);
    messages.swap(gathered->messages);
    ending = gathered->ending.value_or(Ending::kAbandoned);
  }
  if (ending == Ending::kCancelled) co_return false;
  if (messages.empty()) {
    const Response failure = ending == Ending::kAbandoned
                                 ? Response{503, std::string(kShuttingDown)}
                                 : Response{500, std::string(kHandlingFailed)};
    co_return co_await exchange.respond(failure);
  }
  if (messages.size() == 1) {
    const int status = status_for_error(rpc_error_code(messages.front()).value_or(0));
    const Response answer{status, std::move(messages.front()), {}, kJson};
    co_return co_await exchange.respond(answer);
  }
  // Notifications came before the answer: all of it as one stream that ends with the answer.
  Response events{
      200, {}, {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}}, "text/event-stream"};
  for (const std::string& message : messages) events.text += message_event(message);
  co_return co_await exchange.respond(events);
}

}  // namespace mcp::http
