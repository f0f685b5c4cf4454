#include "mcp/http_checks.hpp"

#include <algorithm>
#include <array>

#include "mcp/service.hpp"

namespace mcp::http {

namespace {

constexpr int kBadRequest = 400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3986 reg-name and IPv4 characters: unreserved, sub-delims and percent-escapes.
bool valid_reg_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kOther = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_alpha(c) && !is_digit(c) && kOther.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_ipv6_text(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_hex(c) || c == ':' || c == '.';
  }) && text.find(':') != std::string_view::npos;
}

bool valid_port(std::string_view port) { return std::ranges::all_of(port, is_digit); }

// The host part of an authority ("name", "name:port", "[v6]:port"), brackets removed; nullopt
// when the text is not an authority a client may send.
std::optional<std::string_view> authority_host(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!valid_ipv6_text(host)) return std::nullopt;
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    return host;
  }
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

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool plain_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<Refusal> check_host(std::optional<std::string_view> host_header,
                                  std::string_view target) {
  std::optional<std::string_view> authority = host_header;
  if (!authority) authority = target_authority(target);
  if (!authority) return Refusal{kBadRequest, "Bad Request: missing Host header"};
  if (!plain_header_text(*authority)) {
    return Refusal{kBadRequest, "Bad Request: Invalid Host header encoding"};
  }
  auto host = authority_host(*authority);
  if (!host) return Refusal{kBadRequest, "Bad Request: Invalid Host header"};
  for (std::string_view allowed : kAllowedHosts) {
    if (iequals_ascii(*host, allowed)) return std::nullopt;
  }
  return Refusal{kForbidden, "Forbidden: Host header is not allowed"};
}

std::optional<Refusal> check_protocol_version(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  if (!plain_header_text(*value)) {
    return Refusal{kBadRequest, "Bad Request: Invalid MCP-Protocol-Version header encoding"};
  }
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
  return path == mount || (path.starts_with(mount) && path.size() > mount.size() &&
                           path[mount.size()] == '/');
}

}  // namespace mcp::http
