#include "rest-client/client.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace forgejo {
namespace {

// A header value may carry any byte but controls (horizontal tab allowed) and DEL; anything
// else could end the header line early.
bool is_header_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace

std::string default_user_agent() {
  std::string agent(kUserAgentProduct);
  agent += " (";
  agent += kProjectPage;
  agent += ")";
  return agent;
}

base::Result<ForgejoClient> ForgejoClient::create(const Auth& auth, const url::Url& base_url,
                                                  std::string_view user_agent) {
  if (base_url.scheme() != "http" && base_url.scheme() != "https") {
    return base::fail(std::string(kSchemeError));
  }
  http::ClientOptions options;
  options.default_headers.push_back({"User-Agent", std::string(user_agent)});
  if (auth.token) {
    std::string value = "token " + *auth.token;
    if (!is_header_value(value)) return base::fail(std::string(kApiKeyError));
    options.default_headers.push_back({"Authorization", std::move(value)});
  }
  options.default_headers.push_back({"Accept", "*/*"});
  return ForgejoClient{base_url, http::Client(std::move(options))};
}

std::string token_request_body(std::string_view refresh_token, std::string_view client_id) {
  std::string body = R"({"grant_type":"refresh_token","refresh_token":)";
  base::json_text::append_string(body, refresh_token);
  body += R"(,"client_id":)";
  base::json_text::append_string(body, client_id);
  body += R"(,"client_secret":""})";
  return body;
}

base::Result<url::Url> token_endpoint(const url::Url& base_url) {
  auto joined = base_url.join(kTokenEndpointReference);
  if (!joined) {
    return base::fail("cannot form the token endpoint: " +
                      std::string(url::describe(joined.error())));
  }
  return std::move(*joined);
}

boost::asio::awaitable<base::Result<std::expected<http::Response, http::Error>>> send_token_request(
    const ForgejoClient& client, std::string_view refresh_token, std::string_view client_id) {
  auto endpoint = token_endpoint(client.base_url);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  http::Request request;
  request.method = "POST";
  request.url = endpoint->href();
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = token_request_body(refresh_token, client_id);
  request.max_body_bytes = kMaxTokenAnswerBytes;
  request.redirects = http::RedirectPolicy::kSameOrigin;
  auto answer = co_await client.http.send(std::move(request));
  co_return base::Result<std::expected<http::Response, http::Error>>(std::in_place,
                                                                     std::move(answer));
}

}  // namespace forgejo
