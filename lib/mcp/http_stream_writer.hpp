// The event-stream writer of the Streamable HTTP transport: one stream of a session written to
// one connection as Server-Sent Events, from a position on, until it ends for that listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/http_server.hpp"
#include "mcp/http_sessions.hpp"

namespace mcp::streamable {

inline constexpr std::string_view kNotResumable =
    "Bad Request: the stream cannot be resumed from that Last-Event-Id";

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// Which stream goes to the client, from which event, and for how long.
struct StreamPlan {
  StreamPlan(std::shared_ptr<Session> s, std::shared_ptr<Stream> st, std::uint64_t f = 0,
             bool hold = false)
      : session(std::move(s)), stream(std::move(st)), from(f), hold_open(hold) {}
  std::shared_ptr<Session> session;
  std::shared_ptr<Stream> stream;
  std::uint64_t from = 0;
  // Stays open after the stream finished, for messages the server starts.
  bool hold_open = false;
  // Sent as the session's id (the answer to `initialize`).
  std::optional<std::string> session_header;
};

struct StreamTiming {
  std::chrono::milliseconds keep_alive;  // a comment on an open stream this often
  std::size_t replay_bytes;              // what the session keeps of finished streams
};

// Writes the plan's stream from event `from` on until it ends for this listener: after the
// answer (a request's stream), or when the session or the server ends, or when another
// connection takes the stream over. False when the connection is to close.
boost::asio::awaitable<bool> write_stream(Exchange& exchange, const StreamPlan& plan,
                                          StreamTiming timing);

}  // namespace mcp::streamable
