// Asynchronous HTTP client over libcurl's multi socket interface, driven by the Asio run time:
// no scheduler thread ever waits on the network. One Client per use; every request made through
// it carries the client's default headers. Clients hold no connections: those belong to the
// run time's worker (see transfer.cpp) and carry nothing of a login, so a cheap per-call Client
// still rides on a kept-alive connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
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

// The largest response body a request reads unless it asks for another cap: far above any real
// Forgejo answer (a page of 500 issues is under 2 MiB), far below what would starve the process
// when a peer sends an endless body. A larger body fails that request alone as a body error.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

// Connections open at once to one host, per worker of the run time (each has its own engine):
// requests beyond them wait in curl's queue until one is free, and are never failed for it. A
// burst of a thousand concurrent tool calls still gets a connection each at once; each
// connection is a file descriptor, which is why the executable raises its descriptor limit to
// the hard limit at start-up (workers times this, plus the transport's own connections, must
// fit under it).
inline constexpr long kMaxHostConnections = 1024;

enum class RedirectPolicy {
  kAnyOrigin,   // followed to any http or https origin (credentials stay behind)
  kSameOrigin,  // a redirect to another origin fails the request as a redirect error
};

struct Request {
  std::string method = "GET";
  // Absolute http or https URL, host already in ASCII form. A user name and password in it are
  // never sent; error texts show the password as "***".
  std::string url;
  std::vector<Header> headers;  // added to (and overriding) the client's default headers
  std::optional<std::string> body;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  RedirectPolicy redirects = RedirectPolicy::kAnyOrigin;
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
  std::string url;     // the full request URL, its password (if any) shown as "***"
  std::string detail;  // the underlying cause (curl's text), for logs and report causes
  // "{phrase} for url ({url})"
  std::string display() const;
};

struct ClientOptions {
  std::vector<Header> default_headers;  // e.g. User-Agent, Authorization, Accept
  int max_redirects = 10;
  // A PEM file of trust anchors used instead of the system's store. Only tests and benchmarks
  // against a local TLS server set it.
  std::optional<std::string> ca_file;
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

// The URL as it may be shown: a password in its user information becomes "***". Anything that
// is not an absolute URL with user information comes back unchanged.
std::string redact_url(std::string_view url);

// The standard reason phrase of an HTTP status ("Not Found"), empty when the code has none.
std::string_view reason_phrase(int status);

}  // namespace http
