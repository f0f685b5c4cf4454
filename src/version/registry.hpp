// Requests to the package registry: each one on a new HTTP client with default settings (no
// time-out, no headers or credentials of its own), sharing nothing with the Forgejo API client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "http-client/http_client.hpp"

namespace ravelin::version {

// The URL is read as a WHATWG URL first (hosts in ASCII form, as the client wants them); one
// that does not parse fails as a request that cannot be formed. A body past `max_body_bytes`
// fails the request.
boost::asio::awaitable<std::expected<http::Response, http::Error>> send_to_registry(
    std::string method, std::string url, std::size_t max_body_bytes = http::kDefaultMaxBodyBytes);

// A URL as it may be shown: one with a password in its user information is shown with "***"
// in its place; any other text comes back unchanged.
std::string shown_url(std::string_view url);

// `message` over the client's error text, over curl's own account of it when there is one.
base::Report client_failure(http::Error error, std::string message);

// The client's error for an answer with a failing status:
// "HTTP status client error (404 Not Found) for url ({url})"; "server error" for 5xx and
// "unexpected HTTP status" below 400.
std::string status_error_text(int status, std::string_view url);

}  // namespace ravelin::version
