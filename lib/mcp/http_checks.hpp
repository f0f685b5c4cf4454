// The checks the Streamable HTTP endpoint makes on a request before any session sees it, written
// without I/O: the Host check against DNS rebinding, the protocol-version header, routing by
// path. Each refusal carries its status and the exact text the client reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mcp::http {

struct Refusal {
  int status;
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Host names a request may address (any port): a page on another origin that rebinds its DNS
// name to this machine still sends its own name.
inline constexpr std::string_view kAllowedHosts[] = {"localhost", "127.0.0.1", "::1"};

inline constexpr int kForbidden = 403;

// Only tab and visible ASCII (0x20 to 0x7E).
bool plain_header_text(std::string_view value);

// The host from `host_header`, or from the authority of an absolute-form `target` when the
// header is absent. nullopt when the host is allowed.
std::optional<Refusal> check_host(std::optional<std::string_view> host_header,
                                  std::string_view target);

// For requests within a session; an absent header passes.
std::optional<Refusal> check_protocol_version(std::optional<std::string_view> value);

// The path of an origin-form or absolute-form request target, without its query.
std::string_view target_path(std::string_view target);
// `mount` itself, `mount` with a trailing "/", and every path below it.
bool under_mount(std::string_view path, std::string_view mount);

}  // namespace mcp::http
