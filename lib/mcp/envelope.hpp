// Every incoming message is classified once, as it arrives, into an Envelope: whether it is a
// message at all, whether it is stateless, and the verdicts on its `_meta`. The core and the
// transports then read the envelope; nothing looks at the message's text or `_meta` again.
//
// Stateless is the one word for the protocol revision served per request (2026-07-28): a request
// whose `params._meta` names a protocol version is stateless and is answered on its own, whether
// or not its connection ever saw an `initialize`. Every other message follows the session
// revisions (2025-11-25 and earlier): `initialize` first, then the requests of that session.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"

namespace mcp {

// Revisions a session's `initialize` may ask for; anything else is answered with the latest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                      "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// Revisions served statelessly, per request; the list `server/discover` and the -32022 answer
// name.
inline constexpr std::array<std::string_view, 1> kStatelessProtocolVersions = {"2026-07-28"};

// Keys of a stateless request's and result's `_meta`.
inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kSubscriptionKey = "io.modelcontextprotocol/subscriptionId";

struct Envelope {
  // The message, or why the text is none.
  std::expected<Message, ParseFailure> message;
  // `params._meta` names a protocol version (or the transport took the message as stateless).
  bool stateless = false;
  // The version named, when it is a string; what the transport's own checks compare with.
  std::optional<std::string> version = std::nullopt;
  // The verdicts on a stateless message's `_meta`, in the order they apply: a missing or
  // malformed field (-32602), then a version this server does not serve (-32022, with `data`).
  // A transport with checks of its own on the same request (the HTTP headers) makes them
  // between the two.
  std::optional<ErrorObject> malformed = std::nullopt;
  std::optional<ErrorObject> unsupported = std::nullopt;

  const Request* request() const {
    return message ? std::get_if<Request>(&*message) : nullptr;
  }
  // The first verdict against a stateless message, if any.
  const std::optional<ErrorObject>& verdict() const { return malformed ? malformed : unsupported; }
};

Envelope classify(std::string_view text);
Envelope classify(Message message);

// A text the transport could not take at all (longer than its limit): `why` is logged, and the
// answer is -32700 with a null id.
Envelope unreadable(std::string why);

// The -32022 a stateless request naming `version` earns, with `data` naming what is served;
// nullopt when `version` is in `supported`.
std::optional<ErrorObject> unsupported_version(
    std::string_view version,
    std::span<const std::string_view> supported = kStatelessProtocolVersions);

// Takes a message as stateless though it names no version (an HTTP request whose version header
// says so): its verdict is the -32602 of the missing field.
void take_as_stateless(Envelope& envelope);

}  // namespace mcp
