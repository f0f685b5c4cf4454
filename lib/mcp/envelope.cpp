/*
 * Turns incoming messages into Envelopes that the core and transports read. classify finds the
 * `params._meta` object of a request or notification. A message becomes stateless when that object
 * holds the protocol-version key, and two verdicts are then recorded: a -32602 for the first
 * missing or malformed field, and a -32022 when the named version is not served. classify(text)
 * parses first and keeps any parse failure as the envelope's message. take_as_stateless runs after
 * classify, when the transport alone decides that a message is stateless.
 */
#include "mcp/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace mcp {

namespace json = boost::json;

namespace {

// The values accepted for the log-level field; the -32602 text lists them in this order.
constexpr std::array<std::string_view, 8> kLogLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

constexpr std::string_view kUnsupportedVersionText = "Unsupported protocol version";

// Only requests and notifications carry params; any other message gets nullptr, so it can never
// become stateless.
const std::optional<json::value>* params_of(const Message& message) {
  if (const auto* request = std::get_if<Request>(&message)) return &request->params;
  if (const auto* notification = std::get_if<Notification>(&message)) {
    return &notification->params;
  }
  return nullptr;
}

// The `_meta` object of the parameters, when there is one.
const json::object* meta_of(const std::optional<json::value>& params) {
  // Each step gives null when its value is not an object, so `params` that is an array, or a
  // string `_meta`, leaves the message on the session path.
  const json::object* object = params ? params->if_object() : nullptr;
  const json::value* meta = object ? object->if_contains("_meta") : nullptr;
  return meta ? meta->if_object() : nullptr;
}

// Only `name` and `version` are checked; other members of the object are not looked at.
bool is_implementation(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) return false;
  const json::value* name = object->if_contains("name");
  const json::value* version = object->if_contains("version");
  return name && name->is_string() && version && version->is_string();
}

// Unwraps the error that invalid_params builds, so the message reads "invalid params: {detail}".
ErrorObject meta_fault(std::string detail) { return invalid_params(detail).error(); }

// The -32602 a stateless request's `_meta` earns for a field missing or malformed.
std::optional<ErrorObject> malformed_meta(const json::object& meta) {
  // Requires `meta` to hold the version key, since at() throws otherwise; classify calls this only
  // after finding that key. The checks run in order and the first failure is the verdict.
  if (!meta.at(kVersionKey).is_string()) {
    return meta_fault(fmt::format("`_meta` field `{}` must be a string", kVersionKey));
  }
  const json::value* capabilities = meta.if_contains(kCapabilitiesKey);
  if (!capabilities) return meta_fault(fmt::format("missing `_meta` field `{}`", kCapabilitiesKey));
  if (!capabilities->is_object()) {
    return meta_fault(fmt::format("`_meta` field `{}` must be an object", kCapabilitiesKey));
  }
  // clientInfo and logLevel are optional: they are checked only when present.
  if (const json::value* info = meta.if_contains(kClientInfoKey); info && !is_implementation(*info)) {
    return meta_fault(fmt::format(
        "`_meta` field `{}` must be an object with string `name` and `version`", kClientInfoKey));
  }
  // The comparison is exact and case-sensitive: "warning" passes, while "warn" or "Warning" earns
  // -32602.
  if (const json::value* level = meta.if_contains(kLogLevelKey);
      level && !(level->is_string() &&
                 std::ranges::find(kLogLevels, std::string_view(level->get_string())) !=
                     kLogLevels.end())) {
    return meta_fault(fmt::format("`_meta` field `{}` must be one of {}", kLogLevelKey,
                                  fmt::join(kLogLevels, ", ")));
  }
  return std::nullopt;
}

}  // namespace

std::unexpected<ErrorObject> invalid_params(std::string_view detail) {
  return std::unexpected(ErrorObject{kInvalidParams, fmt::format("invalid params: {}", detail)});
}

std::optional<ErrorObject> unsupported_version(std::string_view version,
                                               std::span<const std::string_view> supported) {
  // For example, "2025-11-25" against the default list yields data
  // {"supported":["2026-07-28"],"requested":"2025-11-25"}.
  if (std::ranges::find(supported, version) != supported.end()) return std::nullopt;
  json::array listed;
  for (std::string_view v : supported) listed.emplace_back(v);
  return ErrorObject{kUnsupportedProtocolVersion, std::string(kUnsupportedVersionText),
                     json::object{{"supported", std::move(listed)}, {"requested", version}}};
}

Envelope classify(Message message) {
  // The pointers below point into the envelope's own message, not into the moved-from argument.
  Envelope envelope{std::move(message)};
  const auto* params = params_of(*envelope.message);
  const json::object* meta = params ? meta_of(*params) : nullptr;
  const json::value* version = meta ? meta->if_contains(kVersionKey) : nullptr;
  // Without the key the message follows the session path: it is not stateless and has no verdicts.
  if (!version) return envelope;
  envelope.stateless = true;
  // Set even when the version is not a string; `version` and `unsupported` then stay empty, so
  // verdict() gives this -32602.
  envelope.malformed = malformed_meta(*meta);
  if (version->is_string()) {
    envelope.version = std::string(version->get_string());
    envelope.unsupported = unsupported_version(*envelope.version);
  }
  return envelope;
}

Envelope classify(std::string_view text) {
  auto message = parse_message(text);
  // A text that fails to parse is never stateless and carries no verdicts.
  if (!message) return Envelope{std::unexpected(std::move(message.error()))};
  return classify(std::move(*message));
}

Envelope unreadable(std::string why) {
  return Envelope{std::unexpected(ParseFailure{std::nullopt, std::move(why), false})};
}

void take_as_stateless(Envelope& envelope) {
  // An envelope that is already stateless keeps its own verdicts. Otherwise `version` and
  // `unsupported` stay empty.
  if (envelope.stateless) return;
  envelope.stateless = true;
  envelope.malformed = meta_fault(fmt::format("missing `_meta` field `{}`", kVersionKey));
}

}  // namespace mcp
