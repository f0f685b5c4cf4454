// Server-Sent Events as the Streamable HTTP transport writes them: event ids and event texts.
// An event id names the stream it belongs to (numbered within its session) and its place in that
// stream; one pair of functions writes and reads it, so a `Last-Event-Id` a client sends back is
// read exactly as it was written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcp::streamable {

struct EventId {
  std::uint64_t stream = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const EventId&, const EventId&) = default;
};

// "{stream}/{sequence}" in decimal.
std::string format_event_id(EventId id);
// The inverse of format_event_id; nullopt for any other text (signs, blanks, leading zeros,
// values beyond 64 bits).
std::optional<EventId> parse_event_id(std::string_view text);

// How long a client should wait before reconnecting, announced at the start of every stream.
inline constexpr std::chrono::milliseconds kReconnectDelay{3000};

// The first event of every stream: its id and the reconnection delay, with empty data, so a
// client can resume the stream before anything else arrived on it.
std::string priming_event(EventId id);
// One JSON-RPC message (single-line JSON) as an event.
std::string message_event(EventId id, std::string_view message);
// The same, appended to `out`.
void append_message_event(std::string& out, EventId id, std::string_view message);
// Room in `out` for `more` bytes, made at once before a run of appends: grown to fit, but
// geometrically still for a text that takes many runs.
void reserve_more(std::string& out, std::size_t more);
// The same without an id, for a stream that cannot be resumed.
std::string message_event(std::string_view message);
// A comment line that keeps idle connections and proxies from timing out.
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

}  // namespace mcp::streamable
