// A plain HTTP/1.1 server: one connection type, an accept loop, connection deadlines and size
// limits, filters, and a two-stage shutdown (stop accepting and let connections finish, then
// close what is left). What a request means is the business of the application behind the
// Handler interface; this layer knows nothing of what it serves. Boost.Beast stays in the .cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/report.hpp"

namespace mcp::streamable {

inline constexpr std::string_view kLogTarget = "mcp::http";

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHandlingFailed = "Internal Server Error: handling the request";
inline constexpr std::string_view kShuttingDown =
    "Service Unavailable: the server is shutting down";

// Fired once to stop the server: sessions are ended, streams closed, the listener closed.
// Copies share one state; firing again has no effect.
class ShutdownToken {
 public:
  ShutdownToken();
  void fire() const;
  bool fired() const;
  // Runs `callback` when the token fires (at once if it has); from the firing thread. The
  // number names the callback for `forget` (0 when it ran at once).
  std::uint64_t on_fire(std::function<void()> callback) const;
  // Drops a callback that has not run: whatever it holds is released with it.
  void forget(std::uint64_t callback) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A request as filters see it, before its body is read.
class RequestHead {
 public:
  virtual ~RequestHead() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view target() const = 0;
  // The first field of that name (case-insensitive).
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
};

// A response whose body is known whole.
struct Response {
  int status;
  std::string text;
  std::vector<std::pair<std::string_view, std::string>> headers = {};
  std::string_view content_type = kPlainText;
};

// Runs on every request, whatever its path; a response (a status and header fields, no body)
// answers the request and it goes no further.
using Filter = std::function<std::optional<Response>(const RequestHead&)>;

// A request that passed the filters, with its body read whole.
class IncomingRequest : public RequestHead {
 public:
  virtual std::string_view body() const = 0;
};

// The connection a request came on, as the application answers it. Each connection runs on one
// executor; every member is called from there. The address of an Exchange identifies its
// connection for as long as the request is served.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  // Writes a whole response (without its body for HEAD); false when the connection is to close.
  virtual boost::asio::awaitable<bool> respond(const Response& response) = 0;

  // A response whose body is written as it comes: `open_body` gives its head, `frame` appends a
  // piece of body to `out` in the connection's framing, `end_body` appends the end of the body;
  // `send` writes what was gathered, under the write deadline.
  virtual std::string open_body(const Response& head) = 0;
  virtual void frame(std::string& out, std::string_view data) const = 0;
  virtual void end_body(std::string& out) const = 0;
  virtual boost::asio::awaitable<bool> send(std::string_view bytes) = 0;

  // Until `end_watch`, `on_close` runs once if the client closes its connection. Bytes of a
  // pipelined next request end the watch: that client is still there.
  virtual void watch_close(std::function<void()> on_close) = 0;
  virtual void end_watch() = 0;
  // Whether the client still holds the connection open, as far as can be told without reading;
  // safe to call from any thread while the request is being served.
  virtual std::function<bool()> liveness() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request; false when the connection is not to carry another one.
  virtual boost::asio::awaitable<bool> serve(const IncomingRequest& request,
                                             Exchange& exchange) = 0;
  // The server stops: no new work, and what is open ends.
  virtual void shutting_down() = 0;
};

// What the open network may cost the server; see the documented limits where they are chosen.
struct ConnectionLimits {
  std::chrono::milliseconds header_timeout;
  std::chrono::milliseconds idle_timeout;
  std::chrono::milliseconds write_timeout;
  // The request line and header fields.
  std::size_t max_header_bytes;
  // Everything after the header as sent: the body with its chunk framing and trailer fields.
  std::size_t max_body_bytes;
  std::size_t max_connections;
  // Connections no request of which has passed the filters yet; the oldest of them is closed
  // to make room for a new one.
  std::size_t max_unproven_connections;
  std::chrono::milliseconds shutdown_grace;
};

struct ServerOptions {
  std::string mount;            // other paths are answered 404 with an empty body
  std::vector<Filter> filters;  // in order, before routing
  // Where each connection runs; the server's own executor when empty.
  std::function<boost::asio::any_io_executor()> placement;
  ShutdownToken shutdown;
  ConnectionLimits limits;
  base::log::Spans spans;
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, ServerOptions options,
             std::shared_ptr<Handler> handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a listener on `ip` (a literal IPv4 or IPv6 address) and `port` in one attempt.
  base::Result<void> listen(const std::string& ip, std::uint16_t port);
  std::uint16_t local_port() const;

  // Accepts until the shutdown token fires, then waits for every connection to finish (closing
  // those left after the grace period).
  boost::asio::awaitable<base::Result<void>> run();
  // Serves one already connected byte stream (a socket descriptor it takes over).
  boost::asio::awaitable<void> serve_fd(int fd);

  void begin_shutdown();
  bool stopping() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp::streamable
