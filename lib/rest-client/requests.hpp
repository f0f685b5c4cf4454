// Forge requests: what one read against the Forgejo REST API puts on the wire and how its answer
// is judged. Layers: path forming (one encoded segment per name), URL forming (resolution
// against the client's base URL, query always opened), sending through the client's HTTP client
// with its default headers only, and status judging into forge errors whose display texts are
// what MCP clients see.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "http-client/http_client.hpp"
#include "url/url.hpp"

namespace forgejo {

// ---- Forge errors ----------------------------------------------------------------------------

enum class ApiErrorKind { kUnauthorized, kAccessDenied, kNotFound, kValidationFailed };

// "unauthorized", "access denied", "not found", "validation failed"
std::string_view describe(ApiErrorKind kind);

// The HTTP client could not send the request or read the answer.
struct TransportError {
  http::Error error;
};
// The answer did not have the shape the operation expects. `detail` says why and `body` holds
// what came back; both are for logs and report causes only.
struct MalformedResponse {
  std::string detail;
  std::string body;
};
struct UnexpectedStatus {
  int status = 0;
};
// A status the operation knows, with Forgejo's own message from the error body.
struct ApiError {
  ApiErrorKind kind = ApiErrorKind::kNotFound;
  std::optional<std::string> message;
};
// A name that cannot be sent as a path segment ("." or ".."); refused before anything is sent.
struct RefusedName {
  std::string role;  // "owner", "repository"
  std::string value;
};

using ForgeError =
    std::variant<TransportError, MalformedResponse, UnexpectedStatus, ApiError, RefusedName>;

inline constexpr std::string_view kMalformedResponseText =
    "the response from forgejo was not properly structured";

// The text an MCP client sees for this error.
std::string display(const ForgeError& error);

// A report whose message is exactly display(error); the underlying detail (transport cause,
// decoder message, body excerpt) goes into its causes.
base::Report to_report(const ForgeError& error,
                       std::source_location where = std::source_location::current());

// ---- Request description ---------------------------------------------------------------------

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct RequestDescription {
  std::string method = "GET";
  std::string path = {};  // absolute, beginning "/api/v1/", variable segments already encoded
  QueryPairs query = {};
  std::optional<std::uint32_t> page = {};
  std::optional<std::uint32_t> limit = {};
};

// One path segment from a user-given name: percent-encoded, "." and ".." refused. `role` names
// the value in the refusal ("owner", "repository").
std::expected<std::string, ForgeError> name_segment(std::string_view value, std::string_view role);

// "/api/v1/repos/{owner}/{repo}"
std::expected<std::string, ForgeError> repo_path(std::string_view owner, std::string_view repo);

// The full request URL: the path resolved against `base` (so a sub-path base still sends the
// API path at its host's root), then "?" and the query pairs, page and limit, form-encoded.
std::expected<std::string, ForgeError> form_url(const url::Url& base,
                                                const RequestDescription& request);

// ---- Sending and judging ---------------------------------------------------------------------

// A status an operation decodes as an API error of the given kind.
struct ErrorStatus {
  int status;
  ApiErrorKind kind;
};

// Judges a complete answer: 200 passes, a listed error status becomes an API error (or a
// malformed response when its body is not Forgejo's error object), anything else is an
// unexpected status.
std::expected<void, ForgeError> judge(const http::Response& response,
                                      std::span<const ErrorStatus> error_statuses);

// Reads Forgejo's JSON error body: an object whose `message` and `url` are strings or null and,
// when `with_errors`, whose `errors` is an array of strings or null. Returns the message.
std::expected<std::optional<std::string>, std::string> decode_error_body(std::string_view body,
                                                                         bool with_errors);

// The list answers' `x-total-count`: when present (first field), an optionally signed decimal
// within the signed 64-bit range.
std::expected<void, ForgeError> check_total_count(const http::Response& response);

// Forms the URL, sends the request through `http` (its default headers only, no body), reads
// the whole answer and judges it; the 200 answer comes back.
boost::asio::awaitable<std::expected<http::Response, ForgeError>> fetch(
    const url::Url& base, const http::Client& http, RequestDescription request,
    std::span<const ErrorStatus> error_statuses);

}  // namespace forgejo
