// The transfer engine: one libcurl multi handle per request, driven from Asio through curl's
// socket and timer callbacks. Internal to the HTTP client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http-client/http_client.hpp"

namespace http::detail {

// A request already validated and merged with the client's defaults; owned by the transfer, so
// nothing refers back to the Client while the request runs.
struct Prepared {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // in curl's form: "Name: value", "Name;" or "Name:"
  std::optional<std::string> body;
  int max_redirects = 10;
};

// Runs one transfer on the calling coroutine's executor. Terminal or partial cancellation of the
// awaiting operation removes the transfer and completes with a send error "cancelled".
boost::asio::awaitable<std::expected<Response, Error>> perform(Prepared prepared);

}  // namespace http::detail
