/*
 * Implements the endpoint's header checks as pure functions over header and target text. The Host
 * check takes the Host header, or else the authority of an absolute-form target, and requires
 * plain text. It reduces the authority to a host and matches that host case-insensitively against
 * the allowed list, with any port ignored. A bracketed host is validated as IPv6 through
 * inet_pton; any other host is validated as a reg-name with a digits-only port. Stateless requests
 * have their MCP-Protocol-Version, Mcp-Method and Mcp-Name headers compared with the body, and
 * each disagreement becomes a -32020 error sent with status 400. status_for_error maps JSON-RPC
 * codes to HTTP statuses.
 */
#include "mcp/http_checks.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/service.hpp"

namespace mcp::streamable {

namespace {

constexpr int kBadRequest = 400;

using base::ascii::is_alpha;
using base::ascii::is_digit;
using base::ascii::is_hex;
using base::ascii::trim_blanks;

// RFC 3986 reg-name and IPv4 characters: unreserved, sub-delims and percent-escapes.
bool valid_reg_name(std::string_view name) {
  // An empty host is refused, as in the authority ":8080".
  if (name.empty()) return false;
  constexpr std::string_view kOther = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      // A '%' needs two hex digits inside the name: "a%2" fails because i + 2 equals the size,
      // while "a%20" passes.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_alpha(c) && !is_digit(c) && kOther.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An IPv6 address as RFC 4291 writes it (with an IPv4 tail allowed), nothing looser.
bool valid_ipv6_text(std::string_view text) {
  constexpr std::size_t kLongest = INET6_ADDRSTRLEN;
  // inet_pton needs a NUL-terminated string. A text of INET6_ADDRSTRLEN characters or more is
  // refused, so the zero-filled array always keeps a terminator.
  if (text.empty() || text.size() >= kLongest) return false;
  std::array<char, kLongest> terminated{};
  std::ranges::copy(text, terminated.begin());
  in6_addr address{};
  return ::inet_pton(AF_INET6, terminated.data(), &address) == 1;
}

// An empty port passes, so "localhost:" is accepted. No range is checked: "99999" passes.
bool valid_port(std::string_view port) { return std::ranges::all_of(port, is_digit); }

// The host part of an authority ("name", "name:port", "[v6]:port"), brackets removed; nullopt
// when the text is not an authority a client may send.
std::optional<std::string_view> authority_host(std::string_view authority) {
  // For example, "[::1]:8080" gives "::1". After ']' only nothing at all, or ':' followed by
  // digits, may follow.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!valid_ipv6_text(host)) return std::nullopt;
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    return host;
  }
  // The split is at the first colon. An unbracketed "::1" therefore has an empty host and is
  // refused, and "a:b:c" fails because its port "b:c" is not digits.
  auto colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (!valid_reg_name(host)) return std::nullopt;
  if (colon != std::string_view::npos && !valid_port(authority.substr(colon + 1))) {
    return std::nullopt;
  }
  return host;
}

// The authority of an absolute-form target ("http://host:port/path"), if it is one.
std::optional<std::string_view> target_authority(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with('/')) return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The standard alphabet with its padding, nothing else (no blanks, no missing padding).
std::optional<std::string> decode_base64(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (is_digit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // At most two trailing '=' count as padding. A '=' anywhere else is not in the alphabet, so
  // "Q=Q=" is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    int value = sextet(c);
    if (value < 0) return std::nullopt;
    // Bits above those still held wrap away, which unsigned arithmetic defines; only the low bits
    // are read.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // Bits left over past the last whole byte must be zero: one text per value.
  if ((bits & ((1U << held) - 1)) != 0) return std::nullopt;
  // For example, "QQ==" decodes to "A" with 4 zero bits left over, while "QR==" leaves a 1 bit and
  // is refused.
  return out;
}

// Every header mismatch goes out as HTTP 400 carrying -32020.
RpcRefusal mismatch(std::string message) {
  return RpcRefusal{kBadRequest, {kHeaderMismatch, "Header mismatch: " + std::move(message)}};
}

// `sent` came from a header (raw bytes, or what its base64 form decodes to): it is written
// into a JSON body, which must stay UTF-8.
RpcRefusal differs(std::string_view header, std::string_view sent, std::string_view body) {
  return mismatch(fmt::format("{} header value '{}' does not match body value '{}'", header,
                              base::unicode::to_valid_utf8(sent), body));
}

// The body value `Mcp-Name` mirrors for `method`, if the method has one.
std::optional<std::string_view> named_member(std::string_view method) {
  // Other methods have no mirrored body value, so their Mcp-Name header is never checked.
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return std::nullopt;
}

constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kMethodHeader = "Mcp-Method";
constexpr std::string_view kNameHeader = "Mcp-Name";
constexpr std::string_view kBase64Open = "=?base64?";
constexpr std::string_view kBase64Close = "?=";

}  // namespace

bool plain_header_text(std::string_view value) {
  // A byte of 0x7F, or any byte of 0x80 and above, fails; so do control characters other than tab.
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<Refusal> check_host(std::optional<std::string_view> host_header,
                                  std::string_view target) {
  // A Host header that is present wins over the target's authority, even when it is empty.
  std::optional<std::string_view> authority = host_header;
  if (!authority) authority = target_authority(target);
  if (!authority) return Refusal{kBadRequest, "Bad Request: missing Host header"};
  // This is checked before parsing, so a bad encoding earns its own refusal text.
  if (!plain_header_text(*authority)) {
    return Refusal{kBadRequest, "Bad Request: Invalid Host header encoding"};
  }
  auto host = authority_host(*authority);
  if (!host) return Refusal{kBadRequest, "Bad Request: Invalid Host header"};
  // The comparison is textual: "LOCALHOST:80" passes, but "[0:0:0:0:0:0:0:1]" gets 403.
  for (std::string_view allowed : kAllowedHosts) {
    if (base::ascii::iequals(*host, allowed)) return std::nullopt;
  }
  return Refusal{kForbidden, "Forbidden: Host header is not allowed"};
}

std::optional<Refusal> check_protocol_version(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  if (!plain_header_text(*value)) {
    return Refusal{kBadRequest, "Bad Request: Invalid MCP-Protocol-Version header encoding"};
  }
  // The value is compared exactly, with no trimming here.
  if (std::ranges::find(kProtocolVersions, *value) != kProtocolVersions.end()) return std::nullopt;
  return Refusal{kBadRequest, "Bad Request: Unsupported MCP-Protocol-Version: " + std::string(*value)};
}

std::string_view target_path(std::string_view target) {
  if (auto authority = target_authority(target)) {
    target.remove_prefix(static_cast<std::size_t>(authority->data() + authority->size() -
                                                  target.data()));
    if (target.empty() || target.front() != '/') return "/";
  }
  return target.substr(0, target.find('?'));
}

bool under_mount(std::string_view path, std::string_view mount) {
  // With mount "/mcp", the paths "/mcp", "/mcp/" and "/mcp/x" pass, but "/mcpx" fails.
  return path == mount || (path.starts_with(mount) && path.size() > mount.size() &&
                           path[mount.size()] == '/');
}

bool stateless_by_header(std::optional<std::string_view> version_header, bool has_session) {
  if (!version_header || has_session) return false;
  // Any value that is not a session revision makes the request stateless, garbage included:
  // check_standard_headers then judges it.
  return std::ranges::find(kProtocolVersions, trim_blanks(*version_header)) ==
         kProtocolVersions.end();
}

std::optional<std::string> decode_name_header(std::string_view value) {
  value = trim_blanks(value);
  if (!plain_header_text(value)) return std::nullopt;
  if (value.size() < kBase64Open.size() + kBase64Close.size() || !value.starts_with(kBase64Open) ||
      !value.ends_with(kBase64Close)) {
    return std::string(value);
  }
  value.remove_prefix(kBase64Open.size());
  value.remove_suffix(kBase64Close.size());
  return decode_base64(value);
}

std::optional<RpcRefusal> check_standard_headers(const StandardHeaders& headers,
                                                 std::string_view claim, std::string_view method,
                                                 const boost::json::value* params,
                                                 std::span<const std::string_view> supported) {
  return check_standard_headers(headers, claim, method, params,
                                unsupported_version(claim, supported));
}

std::optional<RpcRefusal> check_standard_headers(const StandardHeaders& headers,
                                                 std::string_view claim, std::string_view method,
                                                 const boost::json::value* params,
                                                 const std::optional<ErrorObject>& unsupported) {
  auto plain = [](std::optional<std::string_view> value) -> std::optional<std::string_view> {
    if (!value) return std::nullopt;
    return trim_blanks(*value);
  };
  const auto version = plain(headers.protocol_version);
  const auto method_sent = plain(headers.method);
  // Checks run in a fixed order and the first failure is returned. A non-plain header is refused
  // even when it equals a body value that is itself non-plain.
  if (version && (*version != claim || !plain_header_text(*version))) {
    return differs(kVersionHeader, *version, claim);
  }
  if (method_sent && (*method_sent != method || !plain_header_text(*method_sent))) {
    return differs(kMethodHeader, *method_sent, method);
  }
  // The core's -32022 goes out before any missing-header check, so a request without headers that
  // names an unserved version still learns which versions are served.
  if (unsupported) return RpcRefusal{kBadRequest, *unsupported};
  if (!version) return mismatch(fmt::format("missing required header {}", kVersionHeader));
  if (!method_sent) return mismatch(fmt::format("missing required header {}", kMethodHeader));
  auto member = named_member(method);
  // For methods with no mirrored member, the check ends once both headers are present.
  if (!member) return std::nullopt;
  const boost::json::object* object = params ? params->if_object() : nullptr;
  const boost::json::value* named = object ? object->if_contains(*member) : nullptr;
  const boost::json::string* body = named ? named->if_string() : nullptr;
  // Without a name in the body there is nothing to mirror: the core refuses the request itself.
  if (!body && !headers.name) return std::nullopt;
  if (!headers.name) return mismatch(fmt::format("missing required header {}", kNameHeader));
  auto sent = decode_name_header(*headers.name);
  // The header is refused when its base64 form does not decode or it is not plain text.
  if (!sent) return mismatch(fmt::format("{} header value is not valid", kNameHeader));
  const std::string_view body_name = body ? std::string_view(*body) : std::string_view();
  // A header with no string in the body is compared with an empty body value: for example,
  // Mcp-Name "x" with `params.name` 5 is refused.
  if (!body || *sent != body_name) return differs(kNameHeader, *sent, body_name);
  return std::nullopt;
}

int status_for_error(int code) {
  switch (code) {
    case kMethodNotFound:
      return 404;
    case kParseError:
    case kInvalidRequest:
    case kInvalidParams:
    case kHeaderMismatch:
    case kMissingCapability:
    case kUnsupportedProtocolVersion:
      return kBadRequest;
    default:
      // Internal errors and the handler's own error codes go out with status 200.
      return 200;
  }
}

}  // namespace mcp::streamable
