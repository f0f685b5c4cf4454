// The response-framing rules of the HTTP client, without sockets: what each head line the engine
// receives tells about the answer (its status, its fields, how its body is delimited), which
// answers are refused before their body is read (a Content-Length in doubt, a body announced
// past the cap, a redirect to another origin where only the same origin is allowed), and when
// a success must still be failed because the connection was dropped for bytes past the body.
// Internal to the HTTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http-client/http_client.hpp"

namespace http::detail {

// The heads of one request's answers, interim and redirect ones included, fed a line at a time.
class ResponseHeads {
 public:
  ResponseHeads(std::string method, std::string url, std::size_t max_body_bytes,
                bool same_origin_only);

  // One head line as received, line end included; lines after the final head (trailers) are
  // ignored.
  void line(std::string_view line);
  // A piece of the final answer's body arrived.
  void body_arrived() { in_body_ = true; }

  // The final answer's head is complete (whatever breaks now breaks the body).
  bool in_body() const { return in_body_; }
  // The final answer came by length on an HTTP/1.1 connection meant to stay open.
  bool final_keeps_alive() const { return final_keeps_alive_; }
  // The Content-Length of the last head, when it is beyond doubt.
  std::optional<std::uint64_t> announced_length() const {
    return head_length_doubtful_ ? std::nullopt : head_length_;
  }
  // The last head's fields, in received order.
  std::vector<Header> take_headers() { return std::move(headers_); }
  // Why the answer is refused, if it is: the caller stops the transfer.
  const std::optional<std::pair<ErrorKind, std::string>>& refusal() const { return refusal_; }

  std::string body_cap_detail() const;

 private:
  void head_complete();
  void refuse(ErrorKind kind, std::string detail) {
    if (!refusal_) refusal_.emplace(kind, std::move(detail));
  }

  const std::string method_;
  const std::string url_;
  const std::size_t max_body_bytes_;
  const bool same_origin_only_;

  std::vector<Header> headers_;
  int head_status_ = 0;
  bool head_has_location_ = false;
  // This head's Content-Length: its value once every field agreed on a plain decimal number;
  // any doubt poisons the connection, so the answer is refused before its body is read.
  std::optional<std::uint64_t> head_length_;
  bool head_length_doubtful_ = false;
  bool head_http11_ = false;
  bool head_says_close_ = false;
  bool head_chunked_ = false;
  bool final_keeps_alive_ = false;
  bool in_body_ = false;
  std::optional<std::pair<ErrorKind, std::string>> refusal_;
};

// Whether `location` (absolute, or relative to `url`) has the same origin (scheme, host, port)
// as `url`; false when either cannot be read.
bool same_origin(std::string_view url, std::string_view location);

// Whether a transfer that succeeded brought bytes beyond its announced body: the answer kept the
// connection alive by its framing, yet the connection was dropped (`connection_kept` false) while
// fewer connections are open than are kept, so the cache's bound did not close it.
bool overran_its_framing(bool final_keeps_alive, bool head_request, bool connection_kept,
                         std::size_t open_connections, std::size_t kept_at_most);

}  // namespace http::detail
