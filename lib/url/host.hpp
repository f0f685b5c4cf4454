// Host parsing: domains (UTS #46 through ICU for non-ASCII ones), IPv4 in its numeric
// forms, IPv6, and opaque hosts of non-special URLs. Internal to the url library.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

// Parses `input` (already free of tabs and newlines) as a host and appends its serialisation
// to `out`; `out` is left as it was on failure. `is_opaque` is "the URL is not special".
std::expected<HostKind, ParseError> parse_host(std::string_view input, bool is_opaque,
                                               std::string& out);

// "Domain to ASCII" (beStrict false, forbidden domain code points refused) appended to `out`,
// lower-casing an ASCII domain, ICU's UTS #46 for any other; `out` is unchanged on failure.
std::expected<void, ParseError> append_domain_to_ascii(std::string_view domain, std::string& out);

// The ends-in-a-number checker: decides whether a domain is read as an IPv4 address.
bool ends_in_number(std::string_view domain);

// The IPv4 parser: nullopt when the text is not a valid IPv4 address in any numeric form.
std::optional<uint32_t> parse_ipv4(std::string_view input);
void serialize_ipv4(uint32_t address, std::string& out);

using Ipv6Address = std::array<uint16_t, 8>;
std::optional<Ipv6Address> parse_ipv6(std::string_view input);
// Compressed form without the brackets.
void serialize_ipv6(const Ipv6Address& address, std::string& out);

}  // namespace url::detail
