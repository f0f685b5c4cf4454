// The MCP Streamable HTTP transport: an HTTP/1.1 server that serves MCP sessions at one path.
// Layers: http_server (a plain HTTP/1.1 server: connections, deadlines, limits, filters,
// shutdown), http_checks (request checks without I/O), http_events (event ids and event texts),
// http_sessions (the session registry: one Service per session, its event streams and their
// replay), http_stream_writer (a stream written as Server-Sent Events), http_stateless (the
// stateless POST), http_endpoint (routing and the session lifecycle) and this service, which
// puts them together.
// Boost.Beast stays inside the .cpp files; this header is what the executable sees.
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
#include <vector>

#include "base/log.hpp"
#include "base/report.hpp"
#include "mcp/handler.hpp"
#include "mcp/http_server.hpp"
#include "mcp/service.hpp"

namespace mcp::streamable {

// What the open network may cost this server. Each crossing fails that request or connection
// alone. The defaults are the documented limits; tests shorten the time-outs.
struct Limits {
  // From the first byte of a request until its header has arrived whole, and for its body.
  std::chrono::milliseconds header_timeout{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // One write (a response, an event) to a client that stopped reading.
  std::chrono::milliseconds write_timeout{30'000};
  // The request line and header fields together; more is answered 431.
  std::size_t max_header_bytes = 16 * 1024;
  // A request body as sent, chunk framing and trailer fields included; more is answered 413
  // (before the body is read when its announced length says so).
  std::size_t max_body_bytes = 1024 * 1024;
  // Sessions alive at once; an `initialize` beyond it is answered 503.
  std::size_t max_sessions = 4096;
  // Connections open at once; further ones are closed as soon as they are accepted.
  std::size_t max_connections = 8192;
  // Of those, connections none of whose requests has yet passed the filters (the bearer check):
  // a new connection beyond it closes the oldest of them, so that clients which never present
  // a token cannot hold the slots that authenticated ones need. A client that sends its request
  // at once is past this stage long before a thousand others have connected after it.
  std::size_t max_unproven_connections = 1024;
  // At the session cap, an `initialize` ends the least recently used session that has no
  // request in flight and no open stream and has not been used for this long (its client then
  // gets 404 and initializes again); only when there is none is it answered 503. A session in
  // use moments ago is likely between two calls of a client that is still there.
  std::chrono::milliseconds session_evictable_after{60'000};
  // A session with no request in flight and no open stream for this long is ended.
  std::chrono::milliseconds session_idle_timeout{30 * 60'000};
  // A comment on every open event stream this often.
  std::chrono::milliseconds keep_alive{15'000};
  // Events of finished streams a session keeps for `Last-Event-Id` resumption.
  std::size_t replay_bytes = 256 * 1024;
  // After shutdown starts, how long connections may finish their responses before they are
  // closed.
  std::chrono::milliseconds shutdown_grace{1'000};
};

// Each session's own handler.
using HandlerFactory = std::function<std::shared_ptr<const ServerHandler>()>;

struct Options {
  std::string mount = "/mcp";   // other paths are answered 404 with an empty body
  std::vector<Filter> filters;  // in order, before routing
  HandlerFactory session_factory;
  // Where each connection and each session runs (the run time's workers in turn); the
  // server's own executor when empty.
  TaskPlacement placement;
  ShutdownToken shutdown;
  Limits limits;
  base::log::Spans spans;
};

class Server {
 public:
  // Binds a listener on `ip` (a literal IPv4 or IPv6 address) and `port` in one attempt; the
  // failure carries the system's error text.
  static base::Result<std::unique_ptr<Server>> bind(boost::asio::any_io_executor executor,
                                                    const std::string& ip, std::uint16_t port,
                                                    Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t local_port() const;

  // Serves until the shutdown token fires and every connection has finished (or was closed
  // after the grace period).
  boost::asio::awaitable<base::Result<void>> run();

  std::size_t session_count() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Serves one already connected byte stream (a socket descriptor it takes over) as a server
// connection would, without a listener: the fuzz target's way in.
class FdServer {
 public:
  FdServer(boost::asio::any_io_executor executor, Options options);
  ~FdServer();
  FdServer(const FdServer&) = delete;
  FdServer& operator=(const FdServer&) = delete;
  boost::asio::awaitable<void> serve_fd(int fd);
  // Ends every session (as shutdown would).
  void close_sessions();

 private:
  std::shared_ptr<Server::Impl> impl_;
};

}  // namespace mcp::streamable
