// The two routes through the URL parser, visible so that tests can hold them side by side.
// Internal to the url library: callers use Url::parse.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

// An http(s) URL that is already its own serialisation in the plainest form (lower-case
// scheme and ASCII domain, no user info or port, a path of plain segments, a query and fragment
// needing no percent-encoding) becomes its record without running the state machine. nullopt
// means only "not in that form": the general parser decides.
std::optional<Url> parse_normal_http(std::string_view input);

// The general parser, every input and base.
std::expected<Url, ParseError> parse_general(std::string_view input, const Url* base);

}  // namespace url::detail
