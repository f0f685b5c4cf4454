/*
 * Answers each request on the MCP endpoint in two steps: decide reduces it to a Decision, and
 * serve writes that Decision to the exchange. A Decision is a finished Response, a StreamPlan
 * naming a session and one of its streams, or a StatelessCall. decide checks the Host first and
 * then routes by method; POST may go stateless, open a new session, or hand the message to the
 * session the request names. The registry and stopping_ are shared by requests, shutting_down and
 * the expire_sessions loop.
 */
#include "mcp/http_endpoint.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "mcp/http_checks.hpp"
#include "mcp/http_events.hpp"

namespace mcp::streamable {

namespace asio = boost::asio;
// Operations awaited with this token report an error in a tuple instead of throwing, so a timer
// wait that ends in an error lets the sweep loop below go on to its stopping_ check.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// Answer texts of the endpoint.
constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";
constexpr std::string_view kPostNotAcceptable =
    "Not Acceptable: Client must accept both application/json and text/event-stream";
constexpr std::string_view kGetNotAcceptable =
    "Not Acceptable: Client must accept text/event-stream";
constexpr std::string_view kUnsupportedMediaType =
    "Unsupported Media Type: Content-Type must be application/json";
constexpr std::string_view kUndecodableBody = "fail to deserialize request body ";
constexpr std::string_view kExpectInitialize = "Unexpected message, expect initialize request";
constexpr std::string_view kSessionNotFound = "Not Found: Session not found";
constexpr std::string_view kSessionRequired = "Bad Request: Session ID is required";
constexpr std::string_view kTooManySessions = "Service Unavailable: too many sessions";
constexpr std::string_view kSessionIdFailed = "Internal Server Error: creating the session id";
constexpr std::string_view kRejectedHost =
    "rejected request with disallowed Host header (possible DNS rebinding attempt)";

constexpr std::string_view kLastEventIdHeader = "Last-Event-Id";

// How often idle sessions are looked for, at most.
constexpr std::chrono::milliseconds kExpirySweep{30'000};

Response from_refusal(Refusal refusal) { return Response{refusal.status, std::move(refusal.text)}; }

// The session a request names, or the answer that refuses it.
std::variant<std::shared_ptr<Session>, Response> session_of(Registry& registry,
                                                            const IncomingRequest& request,
                                                            bool version_exempt) {
  // The checks run in a fixed order: a missing session header gives 400 and an unknown id 404, and
  // only then is the protocol version judged, so a wrong id is reported before any version
  // complaint.
  auto id = request.header(kSessionHeader);
  if (!id) return Response{400, std::string(kSessionRequired)};
  auto session = registry.find(*id);
  if (!session) return Response{404, std::string(kSessionNotFound)};
  if (!version_exempt) {
    if (auto refused = check_protocol_version(request.header(kVersionHeader))) {
      return from_refusal(std::move(*refused));
    }
  }
  // Touched only after every check passed, so a refused request does not push back the session's
  // idle expiry.
  session->touch();
  return session;
}

// Hands the message to the session's core; its answers, if any, go to `stream`, which finishes
// when the core reports the message ended.
asio::awaitable<void> hand_over(Session& session, Envelope envelope, std::shared_ptr<Stream> stream) {
  std::shared_ptr<MessageSink> sink = std::make_shared<StreamSink>(stream);
  // The end callback holds its own shared reference to the stream, so the stream can still be
  // finished however long the core takes to report the end.
  OnEnd on_end = [stream](Ending) { stream->finish(); };
  auto handled = co_await session.service().handle(std::move(envelope), sink, std::move(on_end));
  // A failed handshake is the client's answer already: it is on the stream.
  (void)handled;
}

}  // namespace

SessionEndpoint::SessionEndpoint(const Options& options)
    : session_factory_(options.session_factory),
      placement_(options.placement),
      limits_(options.limits),
      spans_(options.spans),
      stateless_handler_(options.session_factory ? options.session_factory() : nullptr) {}

void SessionEndpoint::shutting_down() {
  // Set before the sessions are closed, so an initialize that starts afterwards answers 503, and
  // the expiry loop stops after its current wait.
  stopping_ = true;
  registry_.close_all();
}

asio::awaitable<bool> SessionEndpoint::serve(const IncomingRequest& request, Exchange& exchange) {
  Decision decision = co_await decide(request);
  if (auto* answer = std::get_if<Response>(&decision)) co_return co_await exchange.respond(*answer);
  if (auto* call = std::get_if<StatelessCall>(&decision)) {
    co_return co_await serve_stateless(exchange, stateless_handler_, std::move(call->envelope),
                                       spans_);
  }
  co_return co_await write_stream(exchange, std::get<StreamPlan>(decision),
                                  StreamTiming{limits_.keep_alive, limits_.replay_bytes});
}

asio::awaitable<SessionEndpoint::Decision> SessionEndpoint::decide(const IncomingRequest& request) {
  // The Host check comes before the method, so every method is refused alike for a disallowed
  // Host; only a 403 is logged as a possible rebinding, and a malformed Host (400) is not.
  if (auto refused = check_host(request.header("Host"), request.target())) {
    if (refused->status == kForbidden) base::log::warn(kLogTarget, kRejectedHost, {}, spans_);
    co_return from_refusal(std::move(*refused));
  }
  const std::string_view method = request.method();
  if (method == "POST") co_return co_await post(request);
  if (method == "GET") co_return get(request);
  if (method == "DELETE") co_return remove(request);
  Response not_allowed{405, std::string(kMethodNotAllowed)};
  not_allowed.headers.emplace_back("Allow", kAllowedMethods);
  co_return not_allowed;
}

asio::awaitable<SessionEndpoint::Decision> SessionEndpoint::initialize(Envelope envelope) {
  if (stopping_) co_return Response{503, std::string(kShuttingDown)};
  // Checked before the client is answered; the add below checks again under the lock.
  if (registry_.full(limits_.max_sessions, limits_.session_evictable_after)) {
    co_return Response{503, std::string(kTooManySessions)};
  }
  auto id = new_session_id();
  if (!id) co_return Response{500, std::string(kSessionIdFailed)};
  auto spans = spans_.enter(base::log::Span{"session", {base::log::display("id", *id)}});
  // The session lives where the connection that opens it runs; each of its requests then runs
  // where it arrives (see Service::handle), so a call stays on one worker instead of crossing
  // to another and back for its answer (a wake-up each way), whichever connection carries it.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(*id, session_factory_(), here, spans, placement_);
  auto stream = session->open_stream();
  // The handshake runs before the session is registered, so a session whose core did not accept
  // initialize can never be found by id.
  co_await hand_over(*session, std::move(envelope), stream);
  StreamPlan plan{session, stream};
  if (session->service().initialized()) {
    if (auto refused =
            registry_.add(session, limits_.max_sessions, limits_.session_evictable_after)) {
      // The refused session was never registered, so it is closed here; kFull gives the
      // too-many-sessions text, and any other refusal gives the shutting-down text.
      session->close();
      co_return Response{503, std::string(*refused == Registry::Refused::kFull ? kTooManySessions
                                                                               : kShuttingDown)};
    }
    // The session id header is sent only for a session that made it into the registry.
    plan.session_header = *id;
  }
  // Otherwise the client reads why on the stream, and no session was made for it.
  co_return plan;
}

SessionEndpoint::Decision SessionEndpoint::get(const IncomingRequest& request) {
  // A GET must accept an event stream; unlike the POST check, application/json is not required
  // here.
  if (request.header("Accept").value_or("").find("text/event-stream") == std::string_view::npos) {
    return Response{406, std::string(kGetNotAcceptable)};
  }
  auto found = session_of(registry_, request, false);
  if (auto* refused = std::get_if<Response>(&found)) return std::move(*refused);
  auto& session = std::get<std::shared_ptr<Session>>(found);
  if (auto last = request.header(kLastEventIdHeader)) {
    auto id = parse_event_id(*last);
    // The last position there can be has no next one to resume from.
    if (id && id->sequence == std::numeric_limits<std::uint64_t>::max()) id.reset();
    // An unparsable id and an unknown stream number get the same 400, for example "2/5" naming a
    // stream the session no longer keeps.
    auto stream = id ? session->find_stream(id->stream) : nullptr;
    if (!stream) return Response{400, std::string(kNotResumable)};
    // Replay starts just after the last event seen: "2/5" resumes stream 2 from sequence 6.
    return StreamPlan{session, std::move(stream), id->sequence + 1, true};
  }
  return StreamPlan{session, session->open_stream(), 0, true};
}

SessionEndpoint::Decision SessionEndpoint::remove(const IncomingRequest& request) {
  auto found = session_of(registry_, request, false);
  if (auto* refused = std::get_if<Response>(&found)) return std::move(*refused);
  registry_.end(std::get<std::shared_ptr<Session>>(found)->id());
  return Response{202, {}};
}

asio::awaitable<SessionEndpoint::Decision> SessionEndpoint::post(const IncomingRequest& request) {
  auto accept = request.header("Accept").value_or("");
  if (accept.find("application/json") == std::string_view::npos ||
      accept.find("text/event-stream") == std::string_view::npos) {
    co_return Response{406, std::string(kPostNotAcceptable)};
  }
  // This is a prefix test, so a parameter such as "; charset=utf-8" after the media type is
  // accepted.
  if (!request.header("Content-Type").value_or("").starts_with("application/json")) {
    co_return Response{415, std::string(kUnsupportedMediaType)};
  }
  // The body decides whether a request is stateless; when it cannot, the version header does.
  const bool stateless_header = stateless_by_header(request.header(kVersionHeader),
                                                    request.header(kSessionHeader).has_value());
  Envelope envelope = classify(request.body());
  // An undecodable body is answered the way the stateless protocol answers when the version header
  // marks the request stateless, and otherwise with 415 carrying the decoder's text.
  if (!envelope.message) {
    if (stateless_header) co_return unreadable(envelope.message.error());
    co_return Response{415, std::string(kUndecodableBody) + envelope.message.error().error};
  }
  const Request* rpc_request = envelope.request();
  // The stateless path is taken when the body itself is stateless, or when the header says so and
  // the message is not an initialize request, which still opens a session.
  if (envelope.stateless ||
      (stateless_header && !(rpc_request && rpc_request->method == "initialize"))) {
    auto checked = check_stateless(request, std::move(envelope), stopping_);
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    co_return std::get<StatelessCall>(std::move(checked));
  }
  // Without a session header, only an initialize request may go ahead; anything else gets 422.
  if (!request.header(kSessionHeader)) {
    if (!rpc_request || rpc_request->method != "initialize") {
      co_return Response{422, std::string(kExpectInitialize)};
    }
    co_return co_await initialize(std::move(envelope));
  }
  const bool is_request = rpc_request != nullptr;
  const bool exempt = is_request && rpc_request->method == "initialize";
  auto found = session_of(registry_, request, exempt);
  if (auto* refused = std::get_if<Response>(&found)) co_return std::move(*refused);
  auto session = std::get<std::shared_ptr<Session>>(std::move(found));
  auto stream = session->open_stream();
  co_await hand_over(*session, std::move(envelope), stream);
  // A message that is not a request expects no answer, so its stream is dropped right after the
  // core took the message, and the client gets 202.
  if (!is_request) {
    session->drop_stream(stream->number());
    co_return Response{202, {}};
  }
  co_return StreamPlan{std::move(session), std::move(stream)};
}

asio::awaitable<void> SessionEndpoint::expire_sessions(std::shared_ptr<SessionEndpoint> self,
                                                       asio::any_io_executor executor) {
  asio::steady_timer timer(executor);
  // The sweep runs at least every half idle timeout, capped at 30 s: a 10 s timeout gives 5001 ms
  // and a 2 min timeout gives 30000 ms; the added millisecond keeps the period above zero even for
  // a zero timeout.
  const auto period =
      std::min(kExpirySweep, self->limits_.session_idle_timeout / 2 + std::chrono::milliseconds(1));
  // self keeps the endpoint alive for the whole loop; stopping_ is only looked at between waits,
  // so the loop ends at most one period after shutting_down.
  while (!self->stopping_) {
    timer.expires_after(period);
    co_await timer.async_wait(kNoThrow);
    std::size_t ended = self->registry_.expire(self->limits_.session_idle_timeout);
    if (ended > 0) {
      base::log::debug(kLogTarget, "idle sessions expired",
                       {base::log::display("count", std::to_string(ended))}, self->spans_);
    }
  }
}

}  // namespace mcp::streamable
