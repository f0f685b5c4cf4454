// The MCP protocol core: the handshake, dispatch of requests to a ServerHandler, in-flight
// tracking, cancellation and the drain at end of input. It performs no I/O of its own: a
// transport hands it whole messages and gives it sinks to answer through, so the same core
// serves a stdio connection and each session of the Streamable HTTP transport.
//
// How a transport drives it:
//  - One Service per connection (stdio) or per session (HTTP: created when a session's
//    `initialize` arrives, held by the session registry, destroyed when the session ends).
//    Destroying it, or close(), abandons whatever still runs: no answer is written after that.
//  - Every incoming message goes to handle() (handle_text() when it is still unparsed), and the
//    transport co_awaits each call before it hands over the next message of the same
//    connection: messages of the handshake are answered before the call returns, so their
//    answers keep their order. After the handshake a request runs in a task of its own and
//    handle() returns at once; its answer goes out through `reply` when the task ends.
//  - `on_end` learns, exactly once per message, how it ended (Ending) once its answer, if any,
//    has been written or has failed to be: an HTTP transport closes the response stream there.
//  - An error from handle() means the connection must end: the handshake failed.
//  - cancel() stops one request as `notifications/cancelled` does (an HTTP client that closed
//    the stream it waits on); drain() waits for the running ones at end of input.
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
  // Writes one message (JSON without a line terminator) whole, and succeeds only once it has
  // been written. May be called from several tasks at once; the sink serialises the writes.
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

// How one incoming message ended.
enum class Ending {
  kAnswered,    // its answer was written
  kSendFailed,  // writing its answer failed (logged)
  kNoAnswer,    // a notification or a response, or a message that ended the handshake
  kCancelled,   // the client cancelled it: nothing was written for it
  kAbandoned,   // the service closed while it ran: nothing was written for it
  kRefused,     // it arrived after the service had closed: nothing was written for it
};
std::string_view to_string(Ending ending);

// Called once per message handed to the service, on the executor the message's task ran on
// (or in handle() itself when there was no task). It must not block.
using OnEnd = std::move_only_function<void(Ending)>;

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
  ~Service();  // close()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes one incoming message (see the comment at the top of this file).
  boost::asio::awaitable<base::Result<void>> handle(Message message,
                                                    std::shared_ptr<MessageSink> reply,
                                                    OnEnd on_end = {});
  // The same for a message text not yet parsed: a text that is not a JSON-RPC message is
  // answered -32700 "Parse error".
  boost::asio::awaitable<base::Result<void>> handle_text(std::string_view text,
                                                         std::shared_ptr<MessageSink> reply,
                                                         OnEnd on_end = {});

  // True once an `initialize` request has been answered successfully.
  bool initialized() const;

  // Stops the request with this id, if one is running: its answer is not written.
  void cancel(const RequestId& id);

  // Waits until no request task is left or `timeout` has passed; false on time-out.
  boost::asio::awaitable<bool> drain(std::chrono::milliseconds timeout);

  // Stops every request in flight and refuses later ones; no answer is written afterwards.
  void close();

  // Request tasks not yet ended.
  std::size_t in_flight() const;

  // The client's `initialize` parameters, once recorded.
  std::optional<boost::json::value> peer_info() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves `handler` on `connection`: every message until the input ends, then the drain. Returns
// the reason the service ended, or the handshake's failure.
boost::asio::awaitable<base::Result<QuitReason>> serve(std::shared_ptr<const ServerHandler> handler,
                                                       std::shared_ptr<Connection> connection,
                                                       ServeOptions options = {});

}  // namespace mcp
