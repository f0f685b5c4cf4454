// The transfer engine: one libcurl multi handle per io_context, driven from Asio through curl's
// socket and timer callbacks, keeping connections for later requests. Internal to the HTTP
// client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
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
  std::string url;        // as sent: without user name and password
  std::string shown_url;  // as error texts show it: the password as "***"
  std::vector<std::string> header_lines;  // in curl's form: "Name: value", "Name;" or "Name:"
  std::optional<std::string> body;
  int max_redirects = 10;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool same_origin_only = false;  // a redirect to another origin fails the request
  std::optional<std::string> ca_file;
};

// Runs one transfer on the calling coroutine's executor. Terminal or partial cancellation of the
// awaiting operation removes the transfer and completes with a send error "cancelled".
boost::asio::awaitable<std::expected<Response, Error>> perform(Prepared prepared);

}  // namespace http::detail
