// The Forgejo REST API client handed to one tool call, its construction from an authentication
// choice, and the OAuth token call made through an unauthenticated client.
// Construction checks the base URL's scheme and the token's fitness as a header value, then
// fixes the default headers every request through the client carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "http-client/http_client.hpp"
#include "url/url.hpp"

namespace forgejo {

// The companion client's project page, named in our User-Agent.
inline constexpr std::string_view kProjectPage = "https://codeberg.org/tackle/tkl";
inline constexpr std::string_view kUserAgentProduct = "tkl-client/0.5.0";

inline constexpr std::string_view kSchemeError = "scheme must be http or https";
inline constexpr std::string_view kApiKeyError = "API key should be ascii";

// The token endpoint, relative to the base URL (a base path ending in '/' is extended).
inline constexpr std::string_view kTokenEndpointReference = "login/oauth/access_token";

// The largest token answer read: a real one is a few hundred bytes. A larger one fails the
// refresh as a body error.
inline constexpr std::size_t kMaxTokenAnswerBytes = 64 * 1024;

// "tkl-client/0.5.0 (https://codeberg.org/tackle/tkl)"
std::string default_user_agent();

// No credentials, or the token sent as "Authorization: token …".
struct Auth {
  std::optional<std::string> token;

  static Auth none() { return Auth{}; }
  static Auth with_token(std::string token) { return Auth{std::move(token)}; }
};

struct ForgejoClient {
  url::Url base_url;  // exactly as configured; request URLs are formed from it
  http::Client http;  // default headers: User-Agent, Accept, and Authorization with a token

  // Fails with kSchemeError for a scheme other than http/https and with kApiKeyError when
  // "token " + token is not a valid header value.
  static base::Result<ForgejoClient> create(const Auth& auth, const url::Url& base_url,
                                            std::string_view user_agent = default_user_agent());
};

// The refresh-token grant as sent: compact JSON, members in this order.
// {"grant_type":"refresh_token","refresh_token":…,"client_id":…,"client_secret":""}
std::string token_request_body(std::string_view refresh_token, std::string_view client_id);

// base_url joined with kTokenEndpointReference.
base::Result<url::Url> token_endpoint(const url::Url& base_url);

// POSTs the refresh-token grant to the token endpoint below `client.base_url` with
// Content-Type application/json and returns the whole answer, whatever its status; judging it
// is the caller's business. The outer result fails only when the endpoint cannot be formed.
// A redirect is followed only within the endpoint's origin: one elsewhere would hand the
// refresh token to that origin and take our login from it, so it fails the request as a
// redirect error. The answer is read up to kMaxTokenAnswerBytes.
boost::asio::awaitable<base::Result<std::expected<http::Response, http::Error>>> send_token_request(
    const ForgejoClient& client, std::string_view refresh_token, std::string_view client_id);

}  // namespace forgejo
