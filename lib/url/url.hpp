// WHATWG URL parsing and serialisation, and the percent-encoders forge requests need.
// Layers: host parsing (domain via UTS #46, IPv4, IPv6, opaque), the basic URL parser state
// machine, serialisation with component offsets, and the encoders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

enum class ParseError {
  kRelativeUrlWithoutBase,
  kRelativeUrlWithCannotBeABaseBase,
  kEmptyHost,
  kInvalidPort,
  kInvalidDomainCharacter,
  kInvalidIpv4Address,
  kInvalidIpv6Address,
  kInvalidInternationalDomainName,
};

// "relative URL without a base", "empty host", "invalid port number", …
std::string_view describe(ParseError error);

enum class HostKind { kNone, kEmpty, kDomain, kIpv4, kIpv6, kOpaque };

class Url {
 public:
  // The basic URL parser, with an optional base.
  static std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
  // Resolves `reference` against this URL (RFC 3986 resolution as the URL Standard does it).
  std::expected<Url, ParseError> join(std::string_view reference) const {
    return parse(reference, this);
  }

  // The serialisation.
  const std::string& href() const { return href_; }

  // Components as the URL Standard's API getters return them, without their delimiters:
  // scheme "https" (no ':'), host "example.com" or "[::1]", port "" when absent, path as
  // serialised ("/a/b" or an opaque path), query and fragment without '?'/'#'.
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  std::string_view host() const;  // hostname serialisation, empty when there is none
  std::optional<uint16_t> port() const { return port_; }
  std::string_view path() const;
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  HostKind host_kind() const { return host_kind_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;
  // The URL Standard's origin serialisation ("null" for opaque origins).
  std::string origin() const;

  // Offsets into href(): the first character of the host and the end of the path, so that
  // href().substr(host_start(), path_end() - host_start()) is "host[:port]/path".
  std::size_t host_start() const { return host_start_; }
  std::size_t path_end() const { return path_end_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  std::string href_;
  // Offsets into href_ (layout in parser.cpp). Without a host, the user info and host ranges
  // are empty and sit just after the scheme's ':'.
  std::size_t scheme_end_ = 0;  // position of ':'
  std::size_t username_start_ = 0, username_end_ = 0;
  std::size_t password_start_ = 0, password_end_ = 0;
  std::size_t host_start_ = 0, host_end_ = 0;
  std::size_t path_start_ = 0, path_end_ = 0;
  std::size_t query_start_ = std::string::npos;     // position after '?', npos when absent
  std::size_t fragment_start_ = std::string::npos;  // position after '#', npos when absent
  std::optional<uint16_t> port_;
  HostKind host_kind_ = HostKind::kNone;
  bool opaque_path_ = false;
  bool special_ = false;
};

// One path segment: every byte but ASCII letters, digits and "-._~" as upper-case %XX.
std::string encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded serialisation of ordered pairs ("a=b&c=d", space as '+').
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// UTS #46 "domain to ASCII" as the URL Standard applies it (beStrict false); nullopt on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace url
