// The checks the Streamable HTTP endpoint makes on a request before any session sees it, written
// without I/O: the Host check against DNS rebinding, the protocol-version header, routing by
// path, and for a stateless (per-request versioned) request the agreement of its standard
// headers with its body. Each refusal carries its status and the exact text the client reads.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/handler.hpp"

namespace mcp::streamable {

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

// ---- stateless requests ----------------------------------------------------------------------
// A request whose body claims its protocol version in `params._meta` needs no session: it is
// answered on its own POST with a JSON-RPC error, and these refusals say which one.

inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kMissingCapability = -32021;

struct RpcRefusal {
  int status;
  ErrorObject error;
  friend bool operator==(const RpcRefusal&, const RpcRefusal&) = default;
};

// The version a POST names in its `MCP-Protocol-Version` header makes it stateless when its body
// could not say (no claim, or no body that could be read): a revision that sessions serve, or no
// header at all, keeps it on the session path, and so does a session id.
bool stateless_by_header(std::optional<std::string_view> version_header, bool has_session);

// The standard headers of a stateless request, as received (surrounding blanks are trimmed here).
struct StandardHeaders {
  std::optional<std::string_view> protocol_version;  // MCP-Protocol-Version
  std::optional<std::string_view> method;            // Mcp-Method
  std::optional<std::string_view> name;              // Mcp-Name
};

// The value of an `Mcp-Name` header: trimmed, and decoded when it comes as `=?base64?…?=`;
// nullopt when that form does not decode or the value is not plain header text.
std::optional<std::string> decode_name_header(std::string_view value);

// The header checks of a stateless request whose body names the version `claim` and the method
// `method`, in this order: the version header differs from the claim; `Mcp-Method` differs from
// the method; the claim is not served (`unsupported`, the core's verdict, answered here in its
// place); a header is missing, or `Mcp-Name` differs from the body's `params.name`
// (`params.uri` for `resources/read`). A header that is not plain text differs from everything.
// nullopt when they agree: the core judges the rest.
std::optional<RpcRefusal> check_standard_headers(const StandardHeaders& headers,
                                                 std::string_view claim, std::string_view method,
                                                 const boost::json::value* params,
                                                 const std::optional<ErrorObject>& unsupported);
// The same with the verdict on the claim taken against `supported`.
std::optional<RpcRefusal> check_standard_headers(const StandardHeaders& headers,
                                                 std::string_view claim, std::string_view method,
                                                 const boost::json::value* params,
                                                 std::span<const std::string_view> supported);

// What a stateless request's answer is sent with: 404 for an unknown method, 400 for the
// request's own faults (its envelope, version or parameters), 200 otherwise.
int status_for_error(int code);

}  // namespace mcp::streamable
