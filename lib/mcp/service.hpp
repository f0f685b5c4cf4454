// The MCP protocol core: the handshake, dispatch of requests to a ServerHandler, in-flight
// tracking, cancellation and the drain at end of input. It performs no I/O of its own: a
// transport hands it whole messages and gives it sinks to answer through, so the same core
// serves a stdio connection and (per session) the Streamable HTTP transport.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/report.hpp"
#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"

namespace mcp {

// How long in-flight requests may still finish once the input has ended.
inline constexpr std::chrono::milliseconds kDrainTimeout{5000};

inline constexpr std::string_view kLogTarget = "mcp::service";

// Revisions a client may ask for; anything else is answered with the latest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                      "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

enum class QuitReason {
  kClosed,  // the peer's input ended (or failed to read)
};
std::string_view to_string(QuitReason reason);

// Where outgoing messages go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Writes one message (JSON without a line terminator) whole. May be called from several tasks
  // at once; the sink serialises the writes.
  virtual boost::asio::awaitable<base::Result<void>> send(std::string message) = 0;
};

// A transport that carries whole messages both ways.
class Connection : public MessageSink {
 public:
  // The next incoming message text; nullopt at end of input.
  virtual boost::asio::awaitable<base::Result<std::optional<std::string>>> receive() = 0;
  // Waits until every message sent so far has been written or has failed to be; false when
  // `timeout` passed first.
  virtual boost::asio::awaitable<bool> flush(std::chrono::milliseconds timeout) = 0;
};

// Picks where a request task runs (another worker of the run time, say).
using TaskPlacement = std::function<boost::asio::any_io_executor()>;

struct ServeOptions {
  std::chrono::milliseconds drain_timeout = kDrainTimeout;
  base::log::Spans spans;  // the caller's spans; the service's events lie inside `serve_inner`
  // Where a tool call runs while other requests of the connection are still running; when
  // empty, when no other is running, and for every other method, the request runs on the
  // connection's own executor, where its answer is written without a hand-off between threads.
  TaskPlacement spread;
};

// The protocol state of one connection or session.
class Service {
 public:
  // Request tasks are spawned on strands of `executor`, or of `spread()` for a tool call while
  // other requests are running.
  Service(std::shared_ptr<const ServerHandler> handler, boost::asio::any_io_executor executor,
          base::log::Spans spans, TaskPlacement spread = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Answers an `initialize` request: negotiates the protocol version and records the client's
  // parameters the first time.
  std::expected<boost::json::object, ErrorObject> initialize(
      const std::optional<boost::json::value>& params);

  // Dispatches one message once the handshake is done. A request runs in a task of its own and
  // its response is sent through `reply` when it finishes; notifications and responses are
  // handled at once.
  void handle(Message message, std::shared_ptr<MessageSink> reply);

  // Waits until no request is in flight or `timeout` has passed; false on time-out.
  boost::asio::awaitable<bool> drain(std::chrono::milliseconds timeout);

  // Stops every request in flight; none of their responses is sent afterwards.
  void cancel_all();

  std::size_t in_flight() const;

  // The client's `initialize` parameters, once recorded.
  std::optional<boost::json::value> peer_info() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves `handler` on `connection`: the handshake, then every message until the input ends,
// then the drain. Returns the reason the service ended, or the handshake's failure.
boost::asio::awaitable<base::Result<QuitReason>> serve(std::shared_ptr<const ServerHandler> handler,
                                                       std::shared_ptr<Connection> connection,
                                                       ServeOptions options = {});

}  // namespace mcp
