// Asynchronous HTTP client over libcurl's multi socket interface, driven by the Asio run time:
// no scheduler thread ever waits on the network. One Client per use, never pooled; every
// request made through it carries the client's default headers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;              // absolute http or https URL, host already in ASCII form
  std::vector<Header> headers;  // added to (and overriding) the client's default headers
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // in received order, of the final response only
  std::string body;
  // First header of that name, compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  kSend,      // "error sending request": connection, name resolution, TLS, reset
  kBody,      // "request or response body error": reading the body failed
  kRedirect,  // "error following redirect": too many redirects, or a refused redirect target
  kBuilder,   // "builder error": the request cannot be formed
};

struct Error {
  ErrorKind kind;
  std::string url;     // the full request URL
  std::string detail;  // the underlying cause (curl's text), for logs and report causes
  // "{phrase} for url ({url})"
  std::string display() const;
};

struct ClientOptions {
  std::vector<Header> default_headers;  // e.g. User-Agent, Authorization, Accept
  int max_redirects = 10;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one request on the calling coroutine's executor and reads the whole response.
  // Redirects are followed (http and https only; credentials never cross to another origin).
  // Terminal or partial cancellation of the awaiting operation (Asio per-operation
  // cancellation) stops the transfer: it then fails with kSend and the detail "cancelled".
  // The Client may be destroyed while a request it started is still running.
  boost::asio::awaitable<std::expected<Response, Error>> send(Request request) const;

  const ClientOptions& options() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Process-wide libcurl set-up; call once before any Client is used (the executable's main).
void global_init();

// The standard reason phrase of an HTTP status ("Not Found"), empty when the code has none.
std::string_view reason_phrase(int status);

}  // namespace http
