#include "mcp/http_events.hpp"

#include <fmt/format.h>

#include <charconv>

namespace mcp::http {

namespace {

// A plain decimal: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string format_event_id(EventId id) { return fmt::format("{}/{}", id.stream, id.sequence); }

std::optional<EventId> parse_event_id(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto stream = parse_decimal(text.substr(0, slash));
  auto sequence = parse_decimal(text.substr(slash + 1));
  if (!stream || !sequence) return std::nullopt;
  return EventId{*stream, *sequence};
}

std::string priming_event(EventId id) {
  return fmt::format("id: {}\nretry: {}\ndata: \n\n", format_event_id(id), kReconnectDelay.count());
}

std::string message_event(EventId id, std::string_view message) {
  return fmt::format("event: message\nid: {}\ndata: {}\n\n", format_event_id(id), message);
}

std::string message_event(std::string_view message) {
  return fmt::format("event: message\ndata: {}\n\n", message);
}

}  // namespace mcp::http
