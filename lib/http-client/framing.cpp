#include "http-client/framing.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/ascii.hpp"

namespace http::detail {
namespace {

using base::ascii::iequals;

// RFC 9110 Content-Length: digits only. curl itself reads "123xyz" as 123.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || !base::ascii::all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// Blanks, and the line end curl leaves on each line.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return base::ascii::trim_blanks(text);
}

// Whether a comma-separated field value lists `token` (case-insensitively).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

ResponseHeads::ResponseHeads(std::string method, std::string url, std::size_t max_body_bytes,
                             bool same_origin_only)
    : method_(std::move(method)),
      url_(std::move(url)),
      max_body_bytes_(max_body_bytes),
      same_origin_only_(same_origin_only) {}

std::string ResponseHeads::body_cap_detail() const {
  return "response body larger than " + std::to_string(max_body_bytes_) + " bytes";
}

// Every head curl reads arrives here, interim and redirect answers included; only the last
// one's fields are kept. Lines after the final head are trailers and are not kept.
void ResponseHeads::line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    head_has_location_ = false;
    head_length_.reset();
    head_length_doubtful_ = false;
    head_http11_ = line.starts_with("HTTP/1.1 ");
    head_says_close_ = false;
    head_chunked_ = false;
    in_body_ = false;
    head_status_ = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      int status = 0;
      for (char c : code) status = base::ascii::is_digit(c) ? status * 10 + (c - '0') : -1000;
      head_status_ = status;
    }
    return;
  }
  if (in_body_ || line.empty()) return;
  if (line == "\r\n" || line == "\n") return head_complete();
  if (base::ascii::is_blank(line.front())) {
    // An obsolete folded continuation of the previous field.
    if (!headers_.empty()) {
      headers_.back().value += ' ';
      headers_.back().value += trim(line);
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Location")) {
    head_has_location_ = true;
    // Only the token request asks for this: its body carries a refresh token, and an answer
    // from another origin would be stored as our login.
    if (same_origin_only_ && head_status_ >= 300 && head_status_ < 400 &&
        !same_origin(url_, value)) {
      refuse(ErrorKind::kRedirect, "redirect to another origin refused");
    }
  } else if (iequals(name, "Content-Length")) {
    const auto length = plain_decimal(value);
    if (!length || (head_length_ && *head_length_ != *length)) head_length_doubtful_ = true;
    head_length_ = length;
  } else if (iequals(name, "Connection")) {
    head_says_close_ = head_says_close_ || has_token(value, "close");
  } else if (iequals(name, "Transfer-Encoding")) {
    head_chunked_ = head_chunked_ || has_token(value, "chunked");
  }
  headers_.push_back({std::string(name), std::string(value)});
}

void ResponseHeads::head_complete() {
  const bool redirecting = head_status_ >= 300 && head_status_ < 400 && head_has_location_;
  if (head_status_ >= 200 && !redirecting) in_body_ = true;
  // Only a length-framed body lets curl stop reading exactly at its end; a chunked one may also
  // bring the server's close, which curl honours as the server's word.
  final_keeps_alive_ = in_body_ && head_http11_ && !head_says_close_ && !head_chunked_ &&
                       head_length_ && !head_length_doubtful_;
  // A redirect's body is read too, on the same connection, so its framing matters as much.
  if (head_length_doubtful_) {
    return refuse(ErrorKind::kBody, "doubtful Content-Length: the connection is not reused");
  }
  if (in_body_ && head_length_ && method_ != "HEAD" && *head_length_ > max_body_bytes_) {
    refuse(ErrorKind::kBody, body_cap_detail());
  }
}

bool same_origin(std::string_view url, std::string_view location) {
  using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  auto origin = [](CURLU* parsed) -> std::optional<std::string> {
    std::string text;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* value = nullptr;
      if (curl_url_get(parsed, part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
      text += base::ascii::to_lower(std::string_view(value));
      text += '|';
      curl_free(value);
    }
    return text;
  };
  Handle parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return false;
  const std::string from_text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, from_text.c_str(), 0) != CURLUE_OK) return false;
  const auto from = origin(parsed.get());
  // A relative Location resolves against the URL set before it.
  const std::string target(location);
  if (curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) return false;
  const auto to = origin(parsed.get());
  return from && to && *from == *to;
}

// curl drops, rather than keeps, the connection of an answer that brought bytes beyond its
// announced length, yet reports the transfer a success. Other reasons to drop a connection
// the server meant to keep (HTTP/1.1, a plain length, nobody said "close") are ruled out: curl
// stops reading at the length, so it cannot have seen the server close; and the cache's own
// bound closes ours only while more connections are open than it keeps.
bool overran_its_framing(bool final_keeps_alive, bool head_request, bool connection_kept,
                         std::size_t open_connections, std::size_t kept_at_most) {
  if (!final_keeps_alive || head_request) return false;
  return !connection_kept && open_connections < kept_at_most;
}

}  // namespace http::detail
