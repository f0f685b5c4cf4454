// The MCP protocol core: the handshake, dispatch of requests to a ServerHandler, in-flight
// tracking, cancellation and the drain at end of input. It performs no I/O of its own: a
// transport hands it whole messages and gives it sinks to answer through, so the same core
// serves a stdio connection and each session of the Streamable HTTP transport.
//
// Two revisions are served side by side, chosen per message, never per connection:
//  - A request whose `params._meta` carries `io.modelcontextprotocol/protocolVersion` belongs to
//    the modern, stateless revision (2026-07-28): it is served on its own, whether or not the
//    Service has seen an `initialize`, and leaves no state behind. modern_protocol_version()
//    tells such a message apart and gives its claim.
//  - Everything else follows the session revisions (2025-11-25 and earlier): `initialize` first,
//    then the requests of that session.
//
// How a transport drives it:
//  - One Service per connection (stdio) or per session (HTTP: created when a session's
//    `initialize` arrives, held by the session registry, destroyed when the session ends).
//    Destroying it, or close(), abandons whatever still runs: no answer is written after that.
//  - A modern request needs no session: a transport may make a Service for that one request,
//    hand it over with handle(), and destroy the Service once `on_end` has been called. That is
//    cheap by design: constructing a Service writes nothing, and the texts the core answers with
//    (the tool listing of a `tools_fixed()` handler, `server/discover`) are written once per
//    handler (ServerHandler::written()) and shared by every Service serving it.
//  - Every incoming message goes to handle() (handle_text() when it is still unparsed), and the
//    transport co_awaits each call before it hands over the next message of the same
//    connection: messages of the handshake are answered before the call returns, so their
//    answers keep their order. After the handshake, and for every modern request, a request runs
//    in a task of its own and handle() returns at once; its answer goes out through `reply` when
//    the task ends (a `subscriptions/listen` sends its acknowledgement through `reply` first).
//  - `on_end` learns, exactly once per message, how it ended (Ending) once its answer, if any,
//    has been written or has failed to be: an HTTP transport closes the response stream there.
//  - An error from handle() means the connection must end: the handshake failed.
//  - cancel() stops one request as `notifications/cancelled` does (an HTTP client that closed
//    the stream it waits on); nothing is written for it afterwards. drain() waits for the
//    running ones at end of input.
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

// Revisions served statelessly, per request; the list `server/discover` and the -32022 answer
// name.
inline constexpr std::array<std::string_view, 1> kModernProtocolVersions = {"2026-07-28"};

// How long a client may keep `server/discover` and a fixed tool listing: a freshness hint, kept
// short because an update of the executable may change the listing.
inline constexpr std::chrono::milliseconds kListingTtl{300000};

enum class QuitReason {
  kClosed,  // the peer's input ended (or failed to read)
};
std::string_view to_string(QuitReason reason);

// The revision a request or notification claims in `params._meta`, when it claims one: such a
// message belongs to the modern, stateless revision whatever its claim says. The value as
// written when it is a string; otherwise its JSON text (the core answers that -32602).
std::optional<std::string> modern_protocol_version(const Message& message);

// Where outgoing messages go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Writes one message (JSON without a line terminator) whole, and succeeds only once it has
  // been written. May be called from several tasks at once; the sink serialises the writes.
  virtual boost::asio::awaitable<base::Result<void>> send(std::string message) = 0;
};

// One incoming message as a transport read it.
struct Incoming {
  std::string text;
  bool too_long = false;  // past the transport's size limit: `text` is empty, the rest skipped
};

// A transport that carries whole messages both ways.
class Connection : public MessageSink {
 public:
  // The next incoming message; nullopt at end of input.
  virtual boost::asio::awaitable<base::Result<std::optional<Incoming>>> receive() = 0;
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

  // Answers a message that could not be read at all (too long for the transport, say) with
  // -32700 "Parse error" and a null id; `why` is logged.
  boost::asio::awaitable<base::Result<void>> handle_unreadable(std::string_view why,
                                                               std::shared_ptr<MessageSink> reply,
                                                               OnEnd on_end = {});

  // True once an `initialize` request has been answered successfully.
  bool initialized() const;

  // True once a modern request has been taken: the connection was used without a handshake.
  bool served_modern() const;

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
