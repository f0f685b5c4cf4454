#include "mcp/http_server.hpp"

#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/ascii.hpp"
#include "mcp/http_checks.hpp"
#include "mcp/http_deadline.hpp"
#include "mcp/http_head.hpp"

namespace mcp::streamable {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Socket = asio::generic::stream_protocol::socket;
using BeastRequest = bhttp::request<bhttp::string_body>;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kMalformed = "Bad Request: malformed HTTP request";
constexpr std::string_view kHeaderTooLarge = "Request Header Fields Too Large";
constexpr std::string_view kBodyTooLarge = "Payload Too Large: the body exceeds {} bytes";
constexpr std::string_view kRequestTimeout = "Request Timeout";
constexpr std::size_t kReadChunk = 4096;
// Polling while connections finish after shutdown; only then.
constexpr std::chrono::milliseconds kShutdownPoll{10};
// After a failed accept (out of descriptors, say): wait rather than spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Filters see field values as sent: the parser drops trailing blanks, which for a bearer token
// are part of the secret. `raw` is the whole header as received, already accepted by the parser.
class RawHead final : public IncomingRequest {
 public:
  RawHead(const BeastRequest& request, std::string_view raw) : request_(request), raw_(raw) {}
  std::string_view method() const override { return view(request_.method_string()); }
  std::string_view target() const override { return view(request_.target()); }
  std::optional<std::string_view> header(std::string_view name) const override {
    return raw_field(raw_, name);
  }
  std::string_view body() const override { return request_.body(); }

 private:
  const BeastRequest& request_;
  std::string_view raw_;
};

// A request as the application sees it: field values as the parser gives them.
class ParsedRequest final : public IncomingRequest {
 public:
  explicit ParsedRequest(const BeastRequest& request) : request_(request) {}
  std::string_view method() const override { return view(request_.method_string()); }
  std::string_view target() const override { return view(request_.target()); }
  std::optional<std::string_view> header(std::string_view name) const override {
    auto it = request_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request_.end()) return std::nullopt;
    return view(it->value());
  }
  std::string_view body() const override { return request_.body(); }

 private:
  const BeastRequest& request_;
};

constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

namespace {

// One accepted connection. Its coroutine and its deadline timer run on the connection's
// executor, one worker's io_context, so nothing here needs a lock.
class HttpConnection final : public Exchange, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Socket s, const ConnectionLimits& limits, std::string peer_address)
      : peer(std::move(peer_address)),
        socket(std::move(s)),
        deadline(socket.get_executor(),
                 [this] {
                   error_code ignored;
                   socket.cancel(ignored);
                 }),
        executor_(socket.get_executor()),
        limits_(limits) {}

  const std::string peer;  // the client's address, for the log
  Socket socket;
  boost::beast::flat_buffer buffer;
  // Cancels the pending socket operation when its limit passes first.
  Deadline deadline;
  bool idle = false;      // waiting for the first byte of a request
  bool stopping = false;  // shutdown: no further request on this connection
  bool proven = false;    // a request of it passed the filters
  std::uint64_t arrival = 0;  // the order connections came in, among the unproven
  // The body under way is delimited by closing the connection (HTTP/1.0 has no chunked coding).
  bool close_delimited = false;
  // The request being answered.
  unsigned version = 11;
  bool keep_alive = true;
  bool head_only = false;

  void close() {
    error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void begin(const BeastRequest& request) {
    close_delimited = false;
    version = request.version();
    keep_alive = request.keep_alive();
    head_only = request.method() == bhttp::verb::head;
  }

  asio::awaitable<bool> write(unsigned http_version, const Response& answer, bool keep) {
    if (auto text = plain_answer(http_version, answer, keep)) {
      co_return co_await send_whole(*text) && keep;
    }
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status),
                                                 http_version};
    if (!answer.text.empty()) {
      response.set(
          bhttp::field::content_type,
          boost::beast::string_view(answer.content_type.data(), answer.content_type.size()));
      response.body() = answer.text;
    }
    for (const auto& [name, value] : answer.headers) {
      response.set(boost::beast::string_view(name.data(), name.size()), value);
    }
    response.keep_alive(keep);
    response.prepare_payload();
    deadline.arm(limits_.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(socket, response, kNoThrow);
    deadline.disarm();
    co_return !ec && keep;
  }

  // `bytes` sent whole: at once when the socket takes them all, as it mostly does (no operation,
  // no pass through the queue), else the rest under the write deadline.
  asio::awaitable<bool> send_whole(std::string_view bytes) {
    error_code ec;
    if (!user_non_blocking_) {
      socket.non_blocking(true, ec);
      if (ec) co_return false;
      user_non_blocking_ = true;
    }
    const std::size_t sent = socket.write_some(asio::buffer(bytes), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (sent == bytes.size()) co_return true;
    co_return co_await write_under_deadline(bytes.substr(sent));
  }

  asio::awaitable<bool> write_under_deadline(std::string_view bytes) {
    deadline.arm(limits_.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
    deadline.disarm();
    co_return !ec;
  }

  // ---- Exchange ----------------------------------------------------------------------------

  asio::any_io_executor executor() const override { return executor_; }

  asio::awaitable<bool> respond(const Response& response) override {
    if (!head_only || response.text.empty()) co_return co_await write(version, response, keep_alive);
    // A response to HEAD has no body: whatever follows would be read as the next response.
    Response bodiless = response;
    bodiless.text.clear();
    co_return co_await write(version, bodiless, keep_alive);
  }

  std::string open_body(const Response& head) override {
    close_delimited = version < 11;
    if (auto text = stream_head(version, head, keep_alive && !close_delimited)) return *text;
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(head.status), version};
    response.set(bhttp::field::content_type,
                 boost::beast::string_view(head.content_type.data(), head.content_type.size()));
    for (const auto& [name, value] : head.headers) {
      response.set(boost::beast::string_view(name.data(), name.size()), value);
    }
    if (close_delimited) {
      response.keep_alive(false);
    } else {
      response.keep_alive(keep_alive);
      response.chunked(true);
    }
    std::ostringstream out;
    out << response.base();
    return std::move(out).str();
  }

  void frame(std::string& out, std::string_view data) const override {
    if (data.empty()) return;
    if (close_delimited) {
      out += data;
      return;
    }
    char size[16];
    out.append(size, std::to_chars(size, size + sizeof size, data.size(), 16).ptr);
    out += "\r\n";
    out += data;
    out += "\r\n";
  }

  void end_body(std::string& out) const override {
    if (!close_delimited) out += kLastChunk;
  }

  asio::awaitable<bool> send(std::string_view bytes) override {
    co_return co_await send_whole(bytes);
  }

  void watch_close(std::function<void()> on_close) override {
    watching_ = true;
    watch(weak_from_this(), std::make_shared<std::function<void()>>(std::move(on_close)));
  }

  void end_watch() override {
    watching_ = false;
    error_code ignored;
    socket.cancel(ignored);
  }

  std::function<bool()> liveness() const override {
    // The descriptor is taken now: the socket object itself belongs to this connection's thread.
    const int fd = const_cast<Socket&>(socket).native_handle();
    return [fd] {
      char byte = 0;
      const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return true;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    };
  }

 private:
  static void watch(std::weak_ptr<HttpConnection> weak,
                    std::shared_ptr<std::function<void()>> on_close) {
    auto self = weak.lock();
    if (!self) return;
    self->socket.async_wait(Socket::wait_read, [weak, on_close](error_code ec) {
      auto c = weak.lock();
      if (c && !c->watching_) return;
      if (!ec && c) {
        char byte = 0;
        const auto n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          watch(weak, on_close);
          return;
        }
      }
      (*on_close)();
    });
  }

  const asio::any_io_executor executor_;
  const ConnectionLimits& limits_;
  bool watching_ = false;
  bool user_non_blocking_ = false;  // synchronous sends return at once instead of waiting
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, ServerOptions o, std::shared_ptr<Handler> h)
      : executor(std::move(ex)), options(std::move(o)), handler(std::move(h)) {}

  asio::any_io_executor executor;
  ServerOptions options;
  std::shared_ptr<Handler> handler;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};

  std::mutex connections_mutex;
  std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> connections;
  // The unproven among them, oldest first.
  std::map<std::uint64_t, std::weak_ptr<HttpConnection>> unproven;
  std::uint64_t arrivals = 0;

  const ConnectionLimits& limits() const { return options.limits; }
  asio::any_io_executor place() const {
    return options.placement ? options.placement() : executor;
  }

  // ---- the connection loop -------------------------------------------------------------------

  // Takes `c` in as unproven, closing the oldest unproven connection when they are at their cap
  // or when every slot is taken and one of them holds it; false when there is no room.
  bool add_connection(const std::shared_ptr<HttpConnection>& c) {
    std::shared_ptr<HttpConnection> evicted;
    {
      std::lock_guard lock(connections_mutex);
      const bool full = connections.size() >= limits().max_connections;
      if (!unproven.empty() && (unproven.size() >= limits().max_unproven_connections || full)) {
        auto oldest = unproven.begin();
        evicted = oldest->second.lock();
        unproven.erase(oldest);
        if (evicted) connections.erase(evicted.get());
      }
      if (connections.size() >= limits().max_connections) return false;
      connections.emplace(c.get(), c);
      c->arrival = ++arrivals;
      unproven.emplace(c->arrival, c);
    }
    if (evicted) {
      asio::post(evicted->executor(), [evicted] {
        if (!evicted->proven) evicted->close();
      });
    }
    return true;
  }

  // A request of `c` passed the filters: it no longer counts among the unproven.
  void prove(HttpConnection& c) {
    if (std::exchange(c.proven, true)) return;
    std::lock_guard lock(connections_mutex);
    unproven.erase(c.arrival);
  }

  void remove_connection(HttpConnection* c) {
    std::lock_guard lock(connections_mutex);
    connections.erase(c);
    if (!c->proven) unproven.erase(c->arrival);
  }

  std::size_t connection_count() {
    std::lock_guard lock(connections_mutex);
    return connections.size();
  }

  // Runs `action` on every live connection's own executor.
  void for_each_connection(std::function<void(HttpConnection&)> action) {
    std::vector<std::shared_ptr<HttpConnection>> live;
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

  void start_connection(Socket socket, std::string peer) {
    auto c = std::make_shared<HttpConnection>(std::move(socket), limits(), std::move(peer));
    if (!add_connection(c)) {
      c->close();
      return;
    }
    auto self = shared_from_this();
    asio::co_spawn(c->socket.get_executor(), run_connection(self, c), asio::detached);
  }

  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self,
                                              std::shared_ptr<HttpConnection> c) {
    bool first = true;
    try {
      while (co_await self->serve_request(*c, first)) first = false;
    } catch (const std::exception& e) {
      base::log::debug(kLogTarget, "connection failed", {base::log::text("error", e.what())},
                       self->options.spans);
    }
    c->deadline.end();
    // Counted out before the client sees the close: a client that reconnects at once finds its
    // slot free.
    self->remove_connection(c.get());
    c->close();
  }

  static std::string_view buffered(const HttpConnection& c) {
    auto data = c.buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // What a failed read is answered, if anything (a client that went away is not).
  std::optional<Response> read_failure(const HttpConnection& c, error_code ec) const {
    if (ec == bhttp::error::header_limit) return Response{431, std::string(kHeaderTooLarge)};
    if (ec == bhttp::error::body_limit) return too_large();
    if (c.deadline.timed_out()) return Response{408, std::string(kRequestTimeout)};
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Response{400, std::string(kMalformed)};
    }
    return std::nullopt;
  }

  Response too_large() const {
    return Response{413, fmt::format(fmt::runtime(kBodyTooLarge), limits().max_body_bytes)};
  }

  // The filters, the route and the body's announced size, before the body is read.
  std::optional<Response> refuse_head(HttpConnection& c, const BeastRequest& head,
                                      std::string_view raw_head,
                                      boost::optional<std::uint64_t> content_length) {
    RawHead head_view(head, raw_head);
    for (const Filter& filter : options.filters) {
      if (auto refused = filter(head_view)) {
        // What the request asked for and from where; never its header fields, which carry
        // the credentials the filter refused.
        base::log::debug(kLogTarget, "request refused",
                         {base::log::display("status", std::to_string(refused->status)),
                          base::log::text("method", head_view.method()),
                          base::log::text("path", target_path(head_view.target())),
                          base::log::text("peer", c.peer)},
                         options.spans);
        return refused;
      }
    }
    prove(c);
    if (!under_mount(target_path(head_view.target()), options.mount)) return Response{404, {}};
    if (content_length && *content_length > limits().max_body_bytes) return too_large();
    return std::nullopt;
  }

  // One request read, checked and answered; false when the connection is to be closed.
  asio::awaitable<bool> serve_request(HttpConnection& c, bool first) {
    if (c.buffer.size() == 0) {
      if (c.stopping || stopping) co_return false;
      c.idle = true;
      c.deadline.arm(first ? limits().header_timeout : limits().idle_timeout);
      auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kNoThrow);
      c.deadline.disarm();
      c.idle = false;
      if (ec || c.stopping) co_return false;
      c.buffer.commit(n);
    }

    // The header is gathered whole first, so that filters can see it as it was sent.
    std::optional<std::size_t> head_size;
    c.deadline.arm(limits().header_timeout);
    while (!(head_size = header_end(buffered(c))) && c.buffer.size() <= limits().max_header_bytes) {
      auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kNoThrow);
      if (ec) break;
      c.buffer.commit(n);
    }
    c.deadline.disarm();
    constexpr unsigned kHttp11 = 11;
    if (!head_size) {
      std::optional<Response> answer;
      if (c.buffer.size() > limits().max_header_bytes) {
        answer = Response{431, std::string(kHeaderTooLarge)};
      } else if (c.deadline.timed_out()) {
        answer = Response{408, std::string(kRequestTimeout)};
      }
      if (answer) co_await c.write(kHttp11, *answer, false);
      co_return false;
    }
    const std::string raw_head(buffered(c).substr(0, *head_size));
    if (auto refused = refuse_framing(raw_head)) {
      co_await c.write(kHttp11, *refused, false);
      co_return false;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits().max_header_bytes));
    // The body's size is judged once the filters have passed the request.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Parsed from the buffer alone: the whole header is there, so it is parsed in place rather
    // than through a read operation, whose completion would cost a pass through the queue.
    error_code ec;
    c.buffer.consume(parser.put(c.buffer.data(), ec));
    if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) {
      auto [read_ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, parser, kNoThrow);
      ec = read_ec;
    }
    if (ec) {
      if (auto answer = read_failure(c, ec)) co_await c.write(kHttp11, *answer, false);
      co_return false;
    }

    const BeastRequest& head = parser.get();
    const unsigned version = head.version();
    const bool body_pending = !parser.is_done();
    // An answer given before the body was read ends the connection: the unread body would be
    // taken for the next request.
    if (auto answer = refuse_head(c, head, raw_head, parser.content_length())) {
      if (head.method() == bhttp::verb::head) answer->text.clear();
      co_return co_await c.write(version, *answer, head.keep_alive() && !body_pending);
    }
    if (body_pending) {
      const error_code body_ec = co_await read_body(c, parser);
      if (body_ec) {
        if (auto answer = read_failure(c, body_ec)) co_await c.write(version, *answer, false);
        co_return false;
      }
    }

    BeastRequest request = parser.release();
    const bool keep_alive = request.keep_alive();
    c.begin(request);
    const ParsedRequest incoming(request);
    bool continue_connection = false;
    bool failed = false;
    try {
      continue_connection = co_await handler->serve(incoming, c);
    } catch (const std::exception& e) {
      base::log::error(kLogTarget, "failed to handle a request",
                       {base::log::text("error", e.what())}, options.spans);
      failed = true;
    }
    if (failed) {
      const Response failure{500, std::string(kHandlingFailed)};
      co_return co_await c.write(version, failure, false);
    }
    co_return continue_connection && keep_alive && !c.close_delimited && !c.stopping && !stopping;
  }

  // Reads the rest of the request into `parser`. Every byte after the header counts against the
  // body limit as it arrives, chunk-size lines, extensions and trailer fields included: none of
  // them is buffered past it, however slowly or quickly it comes.
  asio::awaitable<error_code> read_body(HttpConnection& c,
                                        bhttp::request_parser<bhttp::string_body>& parser) {
    const std::size_t limit = limits().max_body_bytes;
    parser.body_limit(limit);
    parser.eager(true);
    std::size_t taken = 0;
    error_code ec;
    c.deadline.arm(limits().header_timeout);
    while (!parser.is_done()) {
      if (c.buffer.size() > 0) {
        const std::size_t used = parser.put(c.buffer.data(), ec);
        c.buffer.consume(used);
        taken += used;
        if (ec == bhttp::error::need_more) ec = {};
        if (ec || parser.is_done()) break;
        // What is buffered and not taken is one unfinished piece of this request.
        if (taken + c.buffer.size() > limit) {
          ec = bhttp::error::body_limit;
          break;
        }
        if (used > 0) continue;
      }
      auto [read_ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(kReadChunk), kNoThrow);
      if (read_ec) {
        ec = read_ec == asio::error::eof ? error_code(bhttp::error::partial_message) : read_ec;
        break;
      }
      c.buffer.commit(n);
    }
    c.deadline.disarm();
    if (!ec && taken > limit) ec = bhttp::error::body_limit;
    co_return ec;
  }

  // ---- the server ----------------------------------------------------------------------------

  void begin_shutdown() {
    stopping = true;
    asio::post(executor, [self = shared_from_this()] {
      error_code ignored;
      if (self->acceptor) self->acceptor->close(ignored);
    });
    handler->shutting_down();
    for_each_connection([](HttpConnection& c) {
      c.stopping = true;
      if (c.idle) {
        error_code ignored;
        c.socket.cancel(ignored);
      }
    });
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
    // The token outlives the server (the caller keeps a copy): it holds the server weakly, and
    // forgets it once the server has stopped.
    const auto registered = options.shutdown.on_fire([weak = weak_from_this()] {
      if (auto server = weak.lock()) server->begin_shutdown();
    });
    struct Forget {
      const ShutdownToken& token;
      std::uint64_t id;
      ~Forget() { token.forget(id); }
    } forget{options.shutdown, registered};
    while (!stopping) {
      const auto where = place();
      auto [ec, socket] = co_await acceptor->async_accept(where, kNoThrow);
      if (stopping) break;
      if (ec) {
        base::log::warn(kLogTarget, "accept failed", {base::log::text("error", ec.message())},
                        options.spans);
        asio::steady_timer pause(executor, kAcceptPause);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      std::string peer;
      if (auto remote = socket.remote_endpoint(ec); !ec) {
        peer = fmt::format("{}:{}", remote.address().to_string(), remote.port());
      }
      start_connection(Socket(std::move(socket)), std::move(peer));
    }
    if (!co_await connections_finished(limits().shutdown_grace)) {
      for_each_connection([](HttpConnection& c) { c.close(); });
      co_await connections_finished(limits().shutdown_grace);
    }
    co_return base::Result<void>{};
  }
};

HttpServer::HttpServer(asio::any_io_executor executor, ServerOptions options,
                       std::shared_ptr<Handler> handler)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

base::Result<void> HttpServer::listen(const std::string& ip, std::uint16_t port) {
  error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return base::fail(ec.message());
  asio::ip::tcp::endpoint endpoint(address, port);
  auto& acceptor = impl_->acceptor.emplace(impl_->executor);
  if (acceptor.open(endpoint.protocol(), ec); ec) return base::fail(ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return base::fail(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::fail(ec.message());
  }
  return {};
}

std::uint16_t HttpServer::local_port() const {
  error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

asio::awaitable<base::Result<void>> HttpServer::run() { co_return co_await impl_->run(); }

asio::awaitable<void> HttpServer::serve_fd(int fd) {
  Socket socket(impl_->executor, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd);
  auto c = std::make_shared<HttpConnection>(std::move(socket), impl_->limits(), "local");
  impl_->add_connection(c);
  co_await Impl::run_connection(impl_, c);
}

void HttpServer::begin_shutdown() { impl_->begin_shutdown(); }

bool HttpServer::stopping() const { return impl_->stopping; }

}  // namespace mcp::streamable
