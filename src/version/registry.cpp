/*
 * Sends a request through a fresh default http::Client once the URL has been normalized, and
 * formats failures for display with any URL password masked.
 */
#include "version/registry.hpp"

#include <utility>

#include "url/url.hpp"

namespace ravelin::version {

boost::asio::awaitable<std::expected<http::Response, http::Error>> send_to_registry(
    std::string method, std::string url, std::size_t max_body_bytes) {
  auto parsed = url::Url::parse(url);
  if (!parsed) {
    co_return std::unexpected(
        http::Error{http::ErrorKind::kBuilder, std::move(url), "the URL does not parse"});
  }
  const http::Client client(http::ClientOptions{});
  http::Request request;
  request.method = std::move(method);
  request.url = parsed->href();
  request.max_body_bytes = max_body_bytes;
  co_return co_await client.send(std::move(request));
}

std::string shown_url(std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed || parsed->password().empty()) return std::string(url);
  const std::string& href = parsed->href();
  const auto start = static_cast<std::size_t>(parsed->password().data() - href.data());
  return href.substr(0, start) + "***" + href.substr(start + parsed->password().size());
}

base::Report client_failure(http::Error error, std::string message) {
  error.url = shown_url(error.url);
  base::Report report(error.display());
  // With curl's detail present, the chain reads message over display over detail; without it,
  // message over display.
  if (!error.detail.empty()) report = base::Report(error.detail).context(error.display());
  return std::move(report).context(std::move(message));
}

std::string status_error_text(int status, std::string_view url) {
  // Any status below 400, such as 302, reads as unexpected.
  std::string text = status >= 500   ? "HTTP status server error ("
                     : status >= 400 ? "HTTP status client error ("
                                     : "unexpected HTTP status (";
  text += std::to_string(status);
  if (auto phrase = http::reason_phrase(status); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  text += ") for url (";
  text += url;
  text += ")";
  return text;
}

}  // namespace ravelin::version
