/*
 * Writes event ids as "{stream}/{sequence}" in plain decimal, reads back only text in exactly that
 * form, and builds the event texts that streams send.
 */
#include "mcp/http_events.hpp"

#include <algorithm>
#include <charconv>

namespace mcp::streamable {

namespace {

// A plain decimal: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Leading zeros are refused so each number has one spelling: "01/2" does not read as "1/2".
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  // The first character must be a digit, which refuses signs and leading blanks before from_chars
  // sees them.
  if (text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow past 64 bits and any trailing character both fail here, for example
  // "18446744073709551616" or "2x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Built by hand: these run once or twice for every message a session sends.
void append_decimal(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value, which has 20 digits.
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_event_id(std::string& out, EventId id) {
  append_decimal(out, id.stream);
  out += '/';
  append_decimal(out, id.sequence);
}

}  // namespace

std::string format_event_id(EventId id) {
  std::string text;
  append_event_id(text, id);
  return text;
}

std::optional<EventId> parse_event_id(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto stream = parse_decimal(text.substr(0, slash));
  auto sequence = parse_decimal(text.substr(slash + 1));
  if (!stream || !sequence) return std::nullopt;
  return EventId{*stream, *sequence};
}

std::string priming_event(EventId id) {
  std::string text = "id: ";
  append_event_id(text, id);
  text += "\nretry: ";
  append_decimal(text, static_cast<std::uint64_t>(kReconnectDelay.count()));
  text += "\ndata: \n\n";
  return text;
}

std::string message_event(EventId id, std::string_view message) {
  std::string text;
  append_message_event(text, id, message);
  return text;
}

void append_message_event(std::string& out, EventId id, std::string_view message) {
  // 48 bytes cover the fixed text and short ids; longer ids only make the appends grow the string.
  reserve_more(out, message.size() + 48);
  out += "event: message\nid: ";
  append_event_id(out, id);
  out += "\ndata: ";
  out += message;
  out += "\n\n";
}

void reserve_more(std::string& out, std::size_t more) {
  const std::size_t needed = out.size() + more;
  // Grows to at least double: with capacity 100, size 90 and 20 more, 200 is reserved rather than
  // 110.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

std::string message_event(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 24);
  text += "event: message\ndata: ";
  text += message;
  text += "\n\n";
  return text;
}

}  // namespace mcp::streamable
