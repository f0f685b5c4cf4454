// The MCP protocol core: the handshake, dispatch of requests to a ServerHandler, in-flight
// tracking, cancellation and the drain at end of input. It performs no I/O of its own: a
// transport hands it whole messages, classified once into an Envelope (envelope.hpp), and gives
// it sinks to answer through, so the same core serves a stdio connection and each session of
// the Streamable HTTP transport.
//
// Both revisions are served side by side, chosen per message by its envelope, never per
// connection: a stateless request is answered on its own and leaves no state behind; everything
// else follows the session revisions.
//
// How a transport drives it:
//  - One Service per connection (stdio) or per session (HTTP: created when a session's
//    `initialize` arrives, held by the session registry, destroyed when the session ends).
//    Destroying it, or close(), abandons whatever still runs: no answer is written after that.
//  - A stateless request that arrives without a connection or session to carry it (an HTTP POST)
//    needs no Service: answer_stateless() answers it and hands the transport a structured reply
//    to encode.
//  - Every incoming message goes to handle(), and the transport co_awaits each call before it
//    hands over the next message of the same connection: messages of the handshake are answered
//    before the call returns, so their answers keep their order. After the handshake, and for
//    every stateless request, a request runs in a task of its own and handle() returns once the
//    task has started; its answer goes out through `reply` when the task ends (a
//    `subscriptions/listen` sends its acknowledgement through `reply` first).
//  - At most `max_in_flight` requests run at once: handle() waits for one of them to end before
//    it starts another. A stdio reader therefore stops reading, as it does while answers wait
//    to be written; an HTTP request waits on its connection (in_flight() and has_room() let a
//    transport refuse instead).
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
#include <boost/asio/cancellation_signal.hpp>
#include <vector>

#include "mcp/envelope.hpp"
#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"

namespace mcp {

// How long in-flight requests may still finish once the input has ended.
inline constexpr std::chrono::milliseconds kDrainTimeout{5000};

// Requests one connection (stdio) or one session (HTTP) may have running at once. Past it the
// next request waits for one to end: a client cannot make the server hold unbounded work. Above
// the bursts real clients send (a thousand concurrent tool calls is served at full speed), and
// low enough that the tasks it admits stay a few MiB.
inline constexpr std::size_t kMaxRequestsInFlight = 1024;

inline constexpr std::string_view kLogTarget = "mcp::service";

// How long a client may keep `server/discover` and a fixed tool listing: a freshness hint, kept
// short because an update of the executable may change the listing.
inline constexpr std::chrono::milliseconds kListingTtl{300000};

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

// One incoming message as a transport read it.
struct Incoming {
  std::string text;
  bool too_long = false;  // past the transport's size limit: `text` is empty, the rest skipped
};

// A transport that carries whole messages both ways (a stdio connection).
class MessageChannel : public MessageSink {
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
  std::size_t max_in_flight = kMaxRequestsInFlight;
};

// The protocol state of one connection or session.
class Service {
 public:
  // Request tasks are spawned on strands of the executor handle() is called on, or of
  // `spread()` for a tool call while other requests are running; `executor` is where the drain
  // waits.
  Service(std::shared_ptr<const ServerHandler> handler, boost::asio::any_io_executor executor,
          base::log::Spans spans, TaskPlacement spread = {},
          std::size_t max_in_flight = kMaxRequestsInFlight);
  ~Service();  // close()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes one incoming message (see the comment at the top of this file). A text that is no
  // message is answered -32700 "Parse error".
  boost::asio::awaitable<base::Result<void>> handle(Envelope envelope,
                                                    std::shared_ptr<MessageSink> reply,
                                                    OnEnd on_end = {});

  // True once an `initialize` request has been answered successfully.
  bool initialized() const;

  // True while the connection has neither completed a handshake nor been sent a stateless
  // request: input that ends now ended before the client did anything.
  bool awaiting_handshake() const;

  // Stops the request with this id, if one is running: its answer is not written.
  void cancel(const RequestId& id);

  // Waits until no request task is left or `timeout` has passed; false on time-out.
  boost::asio::awaitable<bool> drain(std::chrono::milliseconds timeout);

  // Stops every request in flight and refuses later ones; no answer is written afterwards.
  void close();

  // Request tasks not yet ended.
  std::size_t in_flight() const;
  // Whether another request would start at once rather than wait.
  bool has_room() const;

  // The client's `initialize` parameters, once recorded.
  std::optional<boost::json::value> peer_info() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves `handler` on `channel`: every message until the input ends, then the drain. Returns
// the reason the service ended, or the handshake's failure.
boost::asio::awaitable<base::Result<QuitReason>> serve(std::shared_ptr<const ServerHandler> handler,
                                                       std::shared_ptr<MessageChannel> channel,
                                                       ServeOptions options = {});

// The answer to one stateless request, for a transport that encodes it itself.
struct StatelessReply {
  std::vector<std::string> notifications;  // whole messages that go out before the answer
  std::string answer;                      // the response message; empty when cancelled
  std::optional<int> error_code;           // the answer's JSON-RPC error code, if it is one
  bool cancelled = false;                  // nothing may be written for the request
};

// Answers the stateless request in `envelope` (a Request whose envelope is stateless, verdicts
// included) on the calling executor. Terminal cancellation emitted on `cancel`, from that same
// executor, stops it ("task cancelled" is logged): the reply is then `cancelled`. `spans` are the
// caller's, for the log lines.
boost::asio::awaitable<StatelessReply> answer_stateless(
    std::shared_ptr<const ServerHandler> handler, Envelope envelope,
    boost::asio::cancellation_slot cancel, base::log::Spans spans = {});

}  // namespace mcp
