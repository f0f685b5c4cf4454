#include "mcp/http_service.hpp"

#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <variant>

#include "mcp/http_checks.hpp"
#include "mcp/http_events.hpp"
#include "mcp/http_sessions.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/stateless.hpp"

namespace mcp::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Socket = asio::generic::stream_protocol::socket;
using HttpRequest = bhttp::request<bhttp::string_body>;
using boost::system::error_code;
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
constexpr std::string_view kNotResumable =
    "Bad Request: the stream cannot be resumed from that Last-Event-Id";
constexpr std::string_view kTooManySessions = "Service Unavailable: too many sessions";
constexpr std::string_view kShuttingDown = "Service Unavailable: the server is shutting down";
constexpr std::string_view kSessionIdFailed = "Internal Server Error: creating the session id";
constexpr std::string_view kHandlingFailed = "Internal Server Error: handling the request";
constexpr std::string_view kMalformed = "Bad Request: malformed HTTP request";
constexpr std::string_view kHeaderTooLarge = "Request Header Fields Too Large";
constexpr std::string_view kBodyTooLarge = "Payload Too Large: the body exceeds {} bytes";
constexpr std::string_view kRequestTimeout = "Request Timeout";
constexpr std::string_view kRejectedHost =
    "rejected request with disallowed Host header (possible DNS rebinding attempt)";

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kLastEventIdHeader = "Last-Event-Id";
constexpr std::string_view kMethodHeader = "Mcp-Method";
constexpr std::string_view kNameHeader = "Mcp-Name";

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

// Where a request claims the revision it speaks, which makes it stateless.
constexpr std::string_view kVersionClaim = "io.modelcontextprotocol/protocolVersion";

constexpr std::size_t kReadChunk = 4096;
// How often idle sessions are looked for, at most.
constexpr std::chrono::milliseconds kExpirySweep{30'000};
// Polling while connections finish after shutdown; only then.
constexpr std::chrono::milliseconds kShutdownPoll{10};
// How long a request's stream holds back its header and priming event for the answer. An
// answer within it goes out in the same write: one send and one wake-up of the client instead
// of two. A slower answer finds the priming event sent this much later, still long before any
// client would give up on the stream.
constexpr std::chrono::milliseconds kAnswerHold{20};

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

std::optional<std::string_view> field(const HttpRequest& request, std::string_view name) {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return std::nullopt;
  return view(it->value());
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Filters see field values as sent: the parser drops trailing blanks, which for a bearer token
// are part of the secret. `raw` is the whole header as received, already accepted by the parser.
class HeadView final : public RequestHead {
 public:
  HeadView(const HttpRequest& request, std::string_view raw) : request_(request), raw_(raw) {}
  std::string_view method() const override { return view(request_.method_string()); }
  std::string_view target() const override { return view(request_.target()); }
  std::optional<std::string_view> header(std::string_view name) const override {
    std::size_t start = raw_.find("\r\n");  // past the request line
    while (start != std::string_view::npos && start + 2 < raw_.size()) {
      start += 2;
      std::size_t end = raw_.find("\r\n", start);
      if (end == std::string_view::npos) break;
      std::string_view line = raw_.substr(start, end - start);
      start = end;
      auto colon = line.find(':');
      if (colon == std::string_view::npos || !iequals_ascii(line.substr(0, colon), name)) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return value;
    }
    return std::nullopt;
  }

 private:
  const HttpRequest& request_;
  std::string_view raw_;
};

// Appends `data` to `out` as one chunk of a chunked body (nothing for no data).
void append_chunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char size[16];
  out.append(size, std::to_chars(size, size + sizeof size, data.size(), 16).ptr);
  out += "\r\n";
  out += data;
  out += "\r\n";
}
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Where the header ends in `bytes` (past its empty line), if it has arrived whole.
std::optional<std::size_t> header_end(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

}  // namespace

struct ShutdownToken::State {
  std::mutex mutex;
  bool fired = false;
  std::vector<std::function<void()>> callbacks;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::fire() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& callback : callbacks) callback();
}

bool ShutdownToken::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

void ShutdownToken::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

namespace {

// One accepted connection. Its coroutine and its deadline timer run on the connection's
// executor, one worker's io_context, so nothing here needs a lock.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(Socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  Socket socket;
  boost::beast::flat_buffer buffer;
  asio::steady_timer deadline;
  bool timed_out = false;
  bool idle = false;      // waiting for the first byte of a request
  bool stopping = false;  // shutdown: no further request on this connection

  // Cancels the pending socket operation when `limit` passes first.
  void arm(std::chrono::milliseconds limit) {
    timed_out = false;
    deadline.expires_after(limit);
    deadline.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
      }
    });
  }
  void disarm() { deadline.cancel(); }

  void close() {
    error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

struct Answer {
  int status;
  std::string text;
  std::vector<std::pair<std::string_view, std::string>> headers = {};
  std::string_view content_type = kPlainText;
};

// The claim of a stateless request's body: nullptr when the body claims nothing.
const boost::json::value* version_claim(const Message& message) {
  if (auto* request = std::get_if<Request>(&message)) return stateless::claim(request->params);
  if (auto* notification = std::get_if<Notification>(&message)) {
    return stateless::claim(notification->params);
  }
  return nullptr;
}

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
  bool settled = false;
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

Answer from_refusal(Refusal refusal) { return Answer{refusal.status, std::move(refusal.text)}; }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, Options o)
      : executor(std::move(ex)),
        options(std::move(o)),
        stateless_handler(options.session_factory ? options.session_factory() : nullptr) {}

  asio::any_io_executor executor;
  Options options;
  // Stateless requests keep no state between them: one handler serves them all.
  std::shared_ptr<const ServerHandler> stateless_handler;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  Registry registry;
  std::atomic<bool> stopping{false};

  std::mutex connections_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  const Limits& limits() const { return options.limits; }
  asio::any_io_executor place() const {
    return options.placement ? options.placement() : executor;
  }

  // ---- the connection loop -------------------------------------------------------------------

  bool add_connection(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(connections_mutex);
    if (connections.size() >= limits().max_connections) return false;
    connections.emplace(c.get(), c);
    return true;
  }

  void remove_connection(Connection* c) {
    std::lock_guard lock(connections_mutex);
    connections.erase(c);
  }

  std::size_t connection_count() {
    std::lock_guard lock(connections_mutex);
    return connections.size();
  }

  // Runs `action` on every live connection's own executor.
  void for_each_connection(std::function<void(Connection&)> action) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(connections_mutex);
      for (auto& [raw, weak] : connections) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) {
      asio::post(c->socket.get_executor(), [c, action] { action(*c); });
    }
  }

  void start_connection(Socket socket) {
    auto c = std::make_shared<Connection>(std::move(socket));
    if (!add_connection(c)) {
      c->close();
      return;
    }
    auto self = shared_from_this();
    asio::co_spawn(c->socket.get_executor(), run_connection(self, c), asio::detached);
  }

  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self,
                                              std::shared_ptr<Connection> c) {
    bool first = true;
    try {
      while (co_await self->serve_request(*c, first)) first = false;
    } catch (const std::exception& e) {
      base::log::debug(kLogTarget, "connection failed", {base::log::text("error", e.what())},
                       self->options.spans);
    }
    c->disarm();
    c->close();
    self->remove_connection(c.get());
  }

  asio::awaitable<bool> write_answer(Connection& c, unsigned version, const Answer& answer,
                                     bool keep_alive) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status),
                                                 version};
    if (!answer.text.empty()) {
      response.set(
          bhttp::field::content_type,
          boost::beast::string_view(answer.content_type.data(), answer.content_type.size()));
      response.body() = answer.text;
    }
    for (const auto& [name, value] : answer.headers) {
      response.set(boost::beast::string_view(name.data(), name.size()), value);
    }
    response.keep_alive(keep_alive);
    response.prepare_payload();
    c.arm(limits().write_timeout);
    auto [ec, n] = co_await bhttp::async_write(c.socket, response, kNoThrow);
    c.disarm();
    co_return !ec && keep_alive;
  }

  static std::string_view buffered(const Connection& c) {
    auto data = c.buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // What a failed read is answered, if anything (a client that went away is not).
  std::optional<Answer> read_failure(const Connection& c, error_code ec) const {
    if (ec == bhttp::error::header_limit) return Answer{431, std::string(kHeaderTooLarge)};
    if (ec == bhttp::error::body_limit) return too_large();
    if (c.timed_out) return Answer{408, std::string(kRequestTimeout)};
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Answer{400, std::string(kMalformed)};
    }
    return std::nullopt;
  }

  Answer too_large() const {
    return Answer{413, fmt::format(fmt::runtime(kBodyTooLarge), limits().max_body_bytes)};
  }

  // The filters, the route and the body's announced size, before the body is read.
  std::optional<Answer> refuse_head(const HttpRequest& head, std::string_view raw_head,
                                    boost::optional<std::uint64_t> content_length) const {
    HeadView head_view(head, raw_head);
    for (const Filter& filter : options.filters) {
      if (auto status = filter(head_view)) return Answer{*status, {}};
    }
    if (!under_mount(target_path(head_view.target()), options.mount)) return Answer{404, {}};
    if (content_length && *content_length > limits().max_body_bytes) return too_large();
    return std::nullopt;
  }

  // One request read, checked and answered; false when the connection is to be closed.
  asio::awaitable<bool> serve_request(Connection& c, bool first) {
    if (c.buffer.size() == 0) {
      if (c.stopping || stopping) co_return false;
      c.idle = true;
      c.arm(first ? limits().header_timeout : limits().idle_timeout);
      auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kNoThrow);
      c.disarm();
      c.idle = false;
      if (ec || c.stopping) co_return false;
      c.buffer.commit(n);
    }

    // The header is gathered whole first, so that filters can see it as it was sent.
    std::optional<std::size_t> head_size;
    c.arm(limits().header_timeout);
    while (!(head_size = header_end(buffered(c))) && c.buffer.size() <= limits().max_header_bytes) {
      auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kNoThrow);
      if (ec) break;
      c.buffer.commit(n);
    }
    c.disarm();
    constexpr unsigned kHttp11 = 11;
    if (!head_size) {
      std::optional<Answer> answer;
      if (c.buffer.size() > limits().max_header_bytes) {
        answer = Answer{431, std::string(kHeaderTooLarge)};
      } else if (c.timed_out) {
        answer = Answer{408, std::string(kRequestTimeout)};
      }
      if (answer) co_await write_answer(c, kHttp11, *answer, false);
      co_return false;
    }
    const std::string raw_head(buffered(c).substr(0, *head_size));

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    // The body's size is judged once the filters have passed the request.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Parsed from the buffer alone: the whole header is there.
    auto [ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, parser, kNoThrow);
    if (ec) {
      if (auto answer = read_failure(c, ec)) co_await write_answer(c, kHttp11, *answer, false);
      co_return false;
    }

    const HttpRequest& head = parser.get();
    const unsigned version = head.version();
    const bool body_pending = !parser.is_done();
    // An answer given before the body was read ends the connection: the unread body would be
    // taken for the next request.
    if (auto answer = refuse_head(head, raw_head, parser.content_length())) {
      if (head.method() == bhttp::verb::head) answer->text.clear();
      co_return co_await write_answer(c, version, *answer, head.keep_alive() && !body_pending);
    }
    if (body_pending) {
      parser.body_limit(limits().max_body_bytes);
      c.arm(limits().header_timeout);
      auto [body_ec, body_n] = co_await bhttp::async_read(c.socket, c.buffer, parser, kNoThrow);
      c.disarm();
      if (body_ec) {
        if (auto answer = read_failure(c, body_ec)) co_await write_answer(c, version, *answer, false);
        co_return false;
      }
    }

    HttpRequest request = parser.release();
    const bool keep_alive = request.keep_alive();
    bool continue_connection = false;
    bool failed = false;
    try {
      continue_connection = co_await respond(c, request);
    } catch (const std::exception& e) {
      base::log::error(kLogTarget, "failed to handle a request",
                       {base::log::text("error", e.what())}, options.spans);
      failed = true;
    }
    if (failed) {
      const Answer failure{500, std::string(kHandlingFailed)};
      co_return co_await write_answer(c, version, failure, false);
    }
    co_return continue_connection && keep_alive && !c.stopping && !stopping;
  }

  // ---- the MCP endpoint ----------------------------------------------------------------------
  // An answer is decided first and written after. g++ 12 destroys a class-type temporary
  // argument of a coroutine called inside co_await twice, so answers are never passed that way.

  struct StreamPlan {
    StreamPlan(std::shared_ptr<Session> s, std::shared_ptr<Stream> st, std::uint64_t f = 0,
               bool hold = false)
        : session(std::move(s)), stream(std::move(st)), from(f), hold_open(hold) {}
    std::shared_ptr<Session> session;
    std::shared_ptr<Stream> stream;
    std::uint64_t from = 0;
    bool hold_open = false;
    std::optional<std::string> session_header;
  };
  // A stateless request that passed the transport's checks, for the core to answer.
  struct StatelessCall {
    Request request;
  };
  using Decision = std::variant<Answer, StreamPlan, StatelessCall>;

  asio::awaitable<bool> respond(Connection& c, const HttpRequest& request) {
    Decision decision = co_await decide(request);
    if (auto* answer = std::get_if<Answer>(&decision)) {
      // A response to HEAD has no body: whatever follows would be read as the next response.
      if (request.method() == bhttp::verb::head) answer->text.clear();
      co_return co_await write_answer(c, request.version(), *answer, request.keep_alive());
    }
    if (auto* call = std::get_if<StatelessCall>(&decision)) {
      co_return co_await serve_stateless(c, request, std::move(call->request));
    }
    co_return co_await write_stream(c, request, std::get<StreamPlan>(decision));
  }

  asio::awaitable<Decision> decide(const HttpRequest& request) {
    if (auto refused = check_host(field(request, "Host"), view(request.target()))) {
      if (refused->status == kForbidden) {
        base::log::warn(kLogTarget, kRejectedHost, {}, options.spans);
      }
      co_return from_refusal(std::move(*refused));
    }
    switch (request.method()) {
      case bhttp::verb::post:
        co_return co_await post(request);
      case bhttp::verb::get:
        co_return get(request);
      case bhttp::verb::delete_:
        co_return remove(request);
      default:
        break;
    }
    Answer not_allowed{405, std::string(kMethodNotAllowed)};
    not_allowed.headers.emplace_back("Allow", kAllowedMethods);
    co_return not_allowed;
  }

  // The session a request names, or the answer that refuses it.
  std::variant<std::shared_ptr<Session>, Answer> session_of(const HttpRequest& request,
                                                            bool version_exempt) {
    auto id = field(request, kSessionHeader);
    if (!id) return Answer{400, std::string(kSessionRequired)};
    auto session = registry.find(*id);
    if (!session) return Answer{404, std::string(kSessionNotFound)};
    if (!version_exempt) {
      if (auto refused = check_protocol_version(field(request, kVersionHeader))) {
        return from_refusal(std::move(*refused));
      }
    }
    session->touch();
    return session;
  }

  // Hands `message` to the session's core; its answers, if any, go to `stream`, which finishes
  // when the core reports the message ended.
  static asio::awaitable<void> hand_over(Session& session, Message message,
                                         std::shared_ptr<Stream> stream) {
    std::shared_ptr<MessageSink> sink = std::make_shared<StreamSink>(stream);
    OnEnd on_end = [stream](Ending) { stream->finish(); };
    auto handled = co_await session.service().handle(std::move(message), sink, std::move(on_end));
    // A failed handshake is the client's answer already: it is on the stream.
    (void)handled;
  }

  asio::awaitable<Decision> post(const HttpRequest& request) {
    auto accept = field(request, "Accept").value_or("");
    if (accept.find("application/json") == std::string_view::npos ||
        accept.find("text/event-stream") == std::string_view::npos) {
      co_return Answer{406, std::string(kPostNotAcceptable)};
    }
    if (!field(request, "Content-Type").value_or("").starts_with("application/json")) {
      co_return Answer{415, std::string(kUnsupportedMediaType)};
    }
    // The body decides whether a request is stateless; when it cannot, the version header does.
    const bool stateless_header = stateless_by_header(field(request, kVersionHeader),
                                                      field(request, kSessionHeader).has_value());
    auto message = parse_message(request.body());
    if (!message) {
      if (stateless_header) co_return unreadable(request.body(), message.error());
      co_return Answer{415, std::string(kUndecodableBody) + message.error().error};
    }
    auto* rpc_request = std::get_if<Request>(&*message);
    if (version_claim(*message) ||
        (stateless_header && !(rpc_request && rpc_request->method == "initialize"))) {
      co_return stateless(request, std::move(*message));
    }
    if (!field(request, kSessionHeader)) {
      if (!rpc_request || rpc_request->method != "initialize") {
        co_return Answer{422, std::string(kExpectInitialize)};
      }
      co_return co_await initialize(std::move(*message));
    }
    const bool is_request = rpc_request != nullptr;
    const bool exempt = is_request && rpc_request->method == "initialize";
    auto found = session_of(request, exempt);
    if (auto* refused = std::get_if<Answer>(&found)) co_return std::move(*refused);
    auto session = std::get<std::shared_ptr<Session>>(std::move(found));
    auto stream = session->open_stream();
    co_await hand_over(*session, std::move(*message), stream);
    if (!is_request) {
      session->drop_stream(stream->number());
      co_return Answer{202, {}};
    }
    co_return StreamPlan{std::move(session), std::move(stream)};
  }

  // ---- stateless requests: each POST on its own, no session -----------------------------------

  static Answer rpc_answer(const RequestId* id, const RpcRefusal& refusal) {
    return Answer{refusal.status, error_message(id, refusal.error), {}, kJson};
  }

  // A body that is no JSON-RPC message: -32700 when it is not JSON at all, else -32600.
  static Answer unreadable(std::string_view body, const ParseFailure& failure) {
    boost::system::error_code ec;
    (void)boost::json::parse(body, ec);
    const int code = ec ? kParseError : kInvalidRequest;
    const RpcRefusal refusal{400, {code, ec ? "Parse error" : "Invalid Request"}};
    return rpc_answer(failure.id ? &*failure.id : nullptr, refusal);
  }

  Decision stateless(const HttpRequest& request, Message message) {
    if (std::holds_alternative<Notification>(message)) return Answer{202, {}};
    auto* rpc = std::get_if<Request>(&message);
    if (!rpc) return rpc_answer(nullptr, RpcRefusal{400, {kInvalidRequest, "Invalid Request"}});
    const boost::json::value* claim = version_claim(message);
    if (!claim) {
      const auto missing = fmt::format("missing `_meta` field `{}`", kVersionClaim);
      return rpc_answer(&rpc->id, RpcRefusal{400, invalid_params(missing).error()});
    }
    // A malformed `_meta` is refused before the headers are compared with it; an unsupported
    // claim only after they agree on it.
    const auto malformed =
        stateless::check_meta(rpc->params->get_object().at("_meta").get_object());
    if (malformed && malformed->code == kInvalidParams) {
      return rpc_answer(&rpc->id, RpcRefusal{400, *malformed});
    }
    const StandardHeaders headers{field(request, kVersionHeader), field(request, kMethodHeader),
                                  field(request, kNameHeader)};
    const boost::json::value* params = rpc->params ? &*rpc->params : nullptr;
    if (auto refused = check_standard_headers(headers, claim->get_string(), rpc->method, params,
                                              kModernProtocolVersions)) {
      return rpc_answer(&rpc->id, *refused);
    }
    if (stopping) return Answer{503, std::string(kShuttingDown)};
    return StatelessCall{std::move(*rpc)};
  }

  // Answers one stateless request with a core of its own, as JSON, or as an event stream when the
  // core sent more than the answer. A client that closes the connection before the answer cancels
  // the request, and nothing more is written.
  asio::awaitable<bool> serve_stateless(Connection& c, const HttpRequest& http, Request request) {
    const auto executor = c.socket.get_executor();
    auto gathered = std::make_shared<Gathered>(executor);
    auto service = std::make_shared<Service>(stateless_handler, executor, options.spans);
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
                       {base::log::text("error", handled.error().message())}, options.spans);
      service->close();
      const Answer failure{500, std::string(kHandlingFailed)};
      co_return co_await write_answer(c, http.version(), failure, http.keep_alive());
    }
    watch_for_close(c, gathered, service, id);
    while (!gathered->woken) {
      gathered->timer.expires_at(asio::steady_timer::time_point::max());
      co_await gathered->timer.async_wait(kNoThrow);
    }
    gathered->settled = true;
    error_code ignored;
    c.socket.cancel(ignored);  // the watch

    std::vector<std::string> messages;
    Ending ending;
    {
      std::lock_guard lock(gathered->mutex);
      messages.swap(gathered->messages);
      ending = gathered->ending.value_or(Ending::kAbandoned);
    }
    if (ending == Ending::kCancelled) co_return false;
    if (messages.empty()) {
      const Answer failure = ending == Ending::kAbandoned
                                 ? Answer{503, std::string(kShuttingDown)}
                                 : Answer{500, std::string(kHandlingFailed)};
      co_return co_await write_answer(c, http.version(), failure, http.keep_alive());
    }
    if (messages.size() == 1) {
      const int status = status_for_error(rpc_error_code(messages.front()).value_or(0));
      const Answer answer{status, std::move(messages.front()), {}, kJson};
      co_return co_await write_answer(c, http.version(), answer, http.keep_alive());
    }
    // Notifications came before the answer: all of it as one stream that ends with the answer.
    Answer events{
        200, {}, {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}}, "text/event-stream"};
    for (const std::string& message : messages) events.text += message_event(message);
    co_return co_await write_answer(c, http.version(), events, http.keep_alive());
  }

  // Until the request settles, a client that closes its connection cancels it. Bytes of a
  // pipelined next request end the watch: that client is still there.
  static void watch_for_close(Connection& c, std::shared_ptr<Gathered> gathered,
                              std::weak_ptr<Service> service, RequestId id) {
    c.socket.async_wait(
        Socket::wait_read,
        [connection = c.weak_from_this(), gathered = std::move(gathered),
         service = std::move(service), id = std::move(id)](error_code ec) mutable {
          if (gathered->settled) return;
          auto c = connection.lock();
          if (!ec && c) {
            char byte = 0;
            const auto n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              watch_for_close(*c, std::move(gathered), std::move(service), std::move(id));
              return;
            }
          }
          if (auto s = service.lock()) s->cancel(id);
        });
  }

  asio::awaitable<Decision> initialize(Message message) {
    if (stopping) co_return Answer{503, std::string(kShuttingDown)};
    // Checked before the client is answered; the add below checks again under the lock.
    if (registry.size() >= limits().max_sessions) co_return Answer{503, std::string(kTooManySessions)};
    auto id = new_session_id();
    if (!id) co_return Answer{500, std::string(kSessionIdFailed)};
    auto spans = options.spans.enter(base::log::Span{"session", {base::log::display("id", *id)}});
    // The session lives where the connection that opens it runs, as its later requests mostly
    // will: a call then stays on one worker instead of crossing to another and back for its
    // answer (a wake-up each way). Connections are spread over the workers already.
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(*id, options.session_factory(), here, spans,
                                             options.placement);
    auto stream = session->open_stream();
    co_await hand_over(*session, std::move(message), stream);
    StreamPlan plan{session, stream};
    if (session->service().initialized()) {
      if (auto refused = registry.add(session, limits().max_sessions)) {
        session->close();
        co_return Answer{503, std::string(*refused == Registry::Refused::kFull ? kTooManySessions
                                                                               : kShuttingDown)};
      }
      plan.session_header = *id;
    }
    // Otherwise the client reads why on the stream, and no session was made for it.
    co_return plan;
  }

  Decision get(const HttpRequest& request) {
    if (field(request, "Accept").value_or("").find("text/event-stream") == std::string_view::npos) {
      return Answer{406, std::string(kGetNotAcceptable)};
    }
    auto found = session_of(request, false);
    if (auto* refused = std::get_if<Answer>(&found)) return std::move(*refused);
    auto& session = std::get<std::shared_ptr<Session>>(found);
    if (auto last = field(request, kLastEventIdHeader)) {
      auto id = parse_event_id(*last);
      auto stream = id ? session->find_stream(id->stream) : nullptr;
      if (!stream) return Answer{400, std::string(kNotResumable)};
      return StreamPlan{session, std::move(stream), id->sequence + 1, true};
    }
    return StreamPlan{session, session->open_stream(), 0, true};
  }

  Decision remove(const HttpRequest& request) {
    auto found = session_of(request, false);
    if (auto* refused = std::get_if<Answer>(&found)) return std::move(*refused);
    registry.end(std::get<std::shared_ptr<Session>>(found)->id());
    return Answer{202, {}};
  }

  // Writes `stream` from event `from` on as an event stream until it ends for this listener:
  // after the answer (a request's stream), or when the session or the server ends, or when
  // another connection takes the stream over. `hold_open` keeps it open after the stream
  // finished, for messages the server starts.
  asio::awaitable<bool> write_stream(Connection& c, const HttpRequest& request,
                                     const StreamPlan& plan) {
    Stream* stream = plan.stream.get();
    const bool hold_open = plan.hold_open;
    // The wake-up is posted to this connection's executor, where this coroutine runs. It may
    // arrive while the coroutine is suspended in a write rather than in the wait, when cancelling
    // the timer does nothing; so it also leaves a mark that the loop checks before waiting.
    struct Waker {
      explicit Waker(const asio::any_io_executor& ex) : timer(ex) {}
      asio::steady_timer timer;
      bool pending = false;
    };
    auto waker = std::make_shared<Waker>(c.socket.get_executor());
    Wake wake = [ex = c.socket.get_executor(), weak = std::weak_ptr(waker)] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) {
          w->pending = true;
          w->timer.cancel();
        }
      });
    };
    if (!stream->attach(&c, std::move(wake), plan.from)) {
      const Answer refused{400, std::string(kNotResumable)};
      co_return co_await write_answer(c, request.version(), refused, request.keep_alive());
    }
    struct Detach {
      Stream& stream;
      const void* listener;
      ~Detach() { stream.detach(listener); }
    } detach{*stream, &c};

    bhttp::response<bhttp::empty_body> response{bhttp::status::ok, request.version()};
    response.set(bhttp::field::content_type, "text/event-stream");
    response.set(bhttp::field::cache_control, "no-cache");
    if (plan.session_header) response.set(kSessionHeader, *plan.session_header);
    response.keep_alive(request.keep_alive());
    response.chunked(true);
    // What is ready goes out in one write: the header with the first events, and the last chunk
    // with the last events. A request answered at once costs one send, not three or four, and
    // each send wakes the client on this loopback-heavy path.
    std::ostringstream header;
    header << response.base();
    std::string out = std::move(header).str();

    std::uint64_t next = plan.from;
    // A request's stream holds its first bytes back for the answer: while the priming event is
    // all there is, up to kAnswerHold; once a message is there, one more turn of this worker,
    // in which the end of the stream that follows an answer usually arrives. A stream opened
    // for messages the server starts has no answer to wait for.
    enum class Hold { kNone, kTurn, kAnswer };
    Hold hold = !hold_open && plan.from == 0 ? Hold::kAnswer : Hold::kNone;
    while (true) {
      Stream::Batch batch = stream->take(&c, next, hold_open);
      next = batch.next;
      append_chunk(out, batch.text);
      if (batch.end) out += kLastChunk;
      if (hold != Hold::kNone && !batch.end) {
        if (!std::exchange(waker->pending, false)) {
          if (hold == Hold::kAnswer && batch.next == 1) {
            hold = Hold::kTurn;
            waker->timer.expires_after(kAnswerHold);
            auto [woken] = co_await waker->timer.async_wait(kNoThrow);
            if (!woken) hold = Hold::kNone;  // the time is up: what is there goes out
          } else {
            hold = Hold::kNone;
            co_await asio::post(c.socket.get_executor(), asio::use_awaitable);
          }
          waker->pending = false;  // the take() that follows sees whatever woke it
        }
        continue;
      }
      hold = Hold::kNone;
      if (!out.empty()) {
        c.arm(limits().write_timeout);
        const auto bytes = asio::buffer(out);
        auto [ec, n] = co_await asio::async_write(c.socket, bytes, kNoThrow);
        c.disarm();
        if (ec) co_return false;
        out.clear();
      }
      if (batch.end) break;
      if (waker->pending) {
        waker->pending = false;
        continue;
      }
      waker->timer.expires_after(limits().keep_alive);
      auto [wait_ec] = co_await waker->timer.async_wait(kNoThrow);
      waker->pending = false;  // the take() that follows sees whatever woke it
      if (!wait_ec) append_chunk(out, kKeepAliveComment);
    }
    plan.session->trim(limits().replay_bytes);
    co_return true;
  }

  // ---- the server ----------------------------------------------------------------------------

  void begin_shutdown() {
    stopping = true;
    asio::post(executor, [self = shared_from_this()] {
      error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
    });
    registry.close_all();
    for_each_connection([](Connection& c) {
      c.stopping = true;
      if (c.idle) {
        error_code ignored;
        c.socket.cancel(ignored);
      }
    });
  }

  static asio::awaitable<void> expire_sessions(std::shared_ptr<Impl> self) {
    asio::steady_timer timer(self->executor);
    const auto period = std::min(kExpirySweep, self->limits().session_idle_timeout / 2 +
                                                   std::chrono::milliseconds(1));
    while (!self->stopping) {
      timer.expires_after(period);
      co_await timer.async_wait(kNoThrow);
      std::size_t ended = self->registry.expire(self->limits().session_idle_timeout);
      if (ended > 0) {
        base::log::debug(kLogTarget, "idle sessions expired",
                         {base::log::display("count", std::to_string(ended))}, self->options.spans);
      }
    }
  }

  // Waits until every connection has ended or `limit` has passed; false on time-out.
  asio::awaitable<bool> connections_finished(std::chrono::milliseconds limit) {
    asio::steady_timer timer(executor);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (connection_count() > 0) {
      if (std::chrono::steady_clock::now() >= until) co_return false;
      timer.expires_after(kShutdownPoll);
      co_await timer.async_wait(kNoThrow);
    }
    co_return true;
  }

  asio::awaitable<base::Result<void>> run() {
    auto self = shared_from_this();
    options.shutdown.on_fire([self] { self->begin_shutdown(); });
    asio::co_spawn(executor, expire_sessions(self), asio::detached);
    while (!stopping) {
      const auto where = place();
      auto [ec, socket] = co_await acceptor->async_accept(where, kNoThrow);
      if (stopping) break;
      if (ec) {
        // Out of descriptors, say: wait rather than spin, and keep serving the others.
        base::log::warn(kLogTarget, "accept failed", {base::log::text("error", ec.message())},
                        options.spans);
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      start_connection(Socket(std::move(socket)));
    }
    if (!co_await connections_finished(limits().shutdown_grace)) {
      for_each_connection([](Connection& c) { c.close(); });
      co_await connections_finished(limits().shutdown_grace);
    }
    co_return base::Result<void>{};
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_->stopping) impl_->begin_shutdown();
}

base::Result<std::unique_ptr<Server>> Server::bind(asio::any_io_executor executor,
                                                   const std::string& ip, std::uint16_t port,
                                                   Options options) {
  error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return base::fail(ec.message());
  asio::ip::tcp::endpoint endpoint(address, port);
  auto impl = std::make_shared<Impl>(executor, std::move(options));
  auto& acceptor = impl->acceptor.emplace(executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) return base::fail(ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return base::fail(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::fail(ec.message());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::local_port() const {
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

asio::awaitable<base::Result<void>> Server::run() { co_return co_await impl_->run(); }

std::size_t Server::session_count() const { return impl_->registry.size(); }

Endpoint::Endpoint(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Server::Impl>(std::move(executor), std::move(options))) {}

Endpoint::~Endpoint() { impl_->registry.close_all(); }

asio::awaitable<void> Endpoint::serve_fd(int fd) {
  Socket socket(impl_->executor, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd);
  auto c = std::make_shared<Connection>(std::move(socket));
  impl_->add_connection(c);
  co_await Server::Impl::run_connection(impl_, c);
}

void Endpoint::close_sessions() { impl_->registry.close_all(); }

}  // namespace mcp::http
