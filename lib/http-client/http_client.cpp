// Layers: this file forms requests (default headers merged with the request's, every name and
// value checked so nothing from outside can add a header line) and owns the error texts;
// transfer.cpp runs them on libcurl's multi socket interface; reason_phrase.cpp is the status
// table.
#include "http-client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "http-client/transfer.hpp"

namespace http {
namespace {

constexpr std::string_view kSendPhrase = "error sending request";
constexpr std::string_view kBodyPhrase = "request or response body error";
constexpr std::string_view kRedirectPhrase = "error following redirect";
constexpr std::string_view kBuilderPhrase = "builder error";

using base::ascii::iequals;

// RFC 9110 token characters, one entry per byte: every request checks each header name.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// RFC 9110 token: the shape of header names and methods.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// Field values may hold any byte but controls (horizontal tab allowed) and DEL.
bool is_field_value(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool has_http_scheme(std::string_view url) {
  return (url.size() > 7 && iequals(url.substr(0, 7), "http://")) ||
         (url.size() > 8 && iequals(url.substr(0, 8), "https://"));
}

// curl drops a header given as "Name:" and sends an empty one given as "Name;".
std::string curl_line(const Header& header) {
  std::string line;
  line.reserve(header.name.size() + 2 + header.value.size());
  line += header.name;
  if (header.value.empty()) return line += ';';
  line += ": ";
  return line += header.value;
}

// [begin, end) of the user information in "scheme://userinfo@host…", as curl delimits the
// authority (up to the first '/', '?' or '#', user information up to its last '@').
std::optional<std::pair<std::size_t, std::size_t>> userinfo_range(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t begin = scheme_end + 3;
  const auto end = std::min(url.find_first_of("/?#", begin), url.size());
  const auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{begin, begin + at};
}

// The URL as curl gets it: any user name and password taken out by curl's own parser, so curl
// can never turn them into an Authorization header, whatever we think the authority is.
std::expected<std::string, std::string> without_credentials(std::string url) {
  if (url.find('@') == std::string::npos) return url;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return std::unexpected("cannot create a curl URL handle");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
  if (rc == CURLUE_OK) rc = curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  if (rc == CURLUE_OK) rc = curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
  char* joined = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_URL, &joined, 0);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  std::string stripped(joined);
  curl_free(joined);
  return stripped;
}

std::expected<detail::Prepared, Error> prepare(const ClientOptions& options, Request request) {
  std::string shown_url = redact_url(request.url);
  auto refuse = [&](std::string detail) {
    return std::unexpected(Error{ErrorKind::kBuilder, shown_url, std::move(detail)});
  };
  if (!has_http_scheme(request.url)) return refuse("URL scheme is not http or https");
  if (!is_token(request.method)) return refuse("invalid HTTP method");

  std::vector<const Header*> merged;
  merged.reserve(options.default_headers.size() + request.headers.size());
  for (const auto& header : options.default_headers) {
    const bool overridden = std::ranges::any_of(
        request.headers, [&](const Header& own) { return iequals(own.name, header.name); });
    if (!overridden) merged.push_back(&header);
  }
  for (const auto& header : request.headers) merged.push_back(&header);

  detail::Prepared prepared;
  prepared.header_lines.reserve(merged.size() + 2);
  auto present = [&](std::string_view name) {
    return std::ranges::any_of(merged, [&](const Header* h) { return iequals(h->name, name); });
  };
  for (const Header* header : merged) {
    // The value may be a secret: name the field only.
    if (!is_token(header->name)) return refuse("invalid header name");
    if (!is_field_value(header->value)) return refuse("invalid value for header " + header->name);
    prepared.header_lines.push_back(curl_line(*header));
  }
  if (!present("Accept")) prepared.header_lines.push_back("Accept: */*");
  // A body must not wait for "100 Continue", and must not be labelled as a form by curl. Without
  // a body curl sends neither, and each line more is one more curl scans for every field it
  // might add.
  const bool sends_body = request.body.has_value() || request.method == "POST";
  if (sends_body && !present("Expect")) prepared.header_lines.push_back("Expect:");
  if (sends_body && !present("Content-Type")) prepared.header_lines.push_back("Content-Type:");

  auto sent_url = without_credentials(std::move(request.url));
  if (!sent_url) return refuse(std::move(sent_url.error()));
  prepared.method = std::move(request.method);
  prepared.url = std::move(*sent_url);
  prepared.shown_url = std::move(shown_url);
  prepared.body = std::move(request.body);
  prepared.max_redirects = options.max_redirects;
  prepared.max_body_bytes = request.max_body_bytes;
  prepared.same_origin_only = request.redirects == RedirectPolicy::kSameOrigin;
  prepared.ca_file = options.ca_file;
  return prepared;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::string Error::display() const {
  std::string_view phrase;
  switch (kind) {
    case ErrorKind::kSend:
      phrase = kSendPhrase;
      break;
    case ErrorKind::kBody:
      phrase = kBodyPhrase;
      break;
    case ErrorKind::kRedirect:
      phrase = kRedirectPhrase;
      break;
    case ErrorKind::kBuilder:
      phrase = kBuilderPhrase;
      break;
  }
  std::string text(phrase);
  text += " for url (";
  text += url;
  text += ")";
  return text;
}

struct Client::State {
  ClientOptions options;
};

Client::Client(ClientOptions options)
    : state_(std::make_unique<State>(State{std::move(options)})) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return state_->options; }

boost::asio::awaitable<std::expected<Response, Error>> Client::send(Request request) const {
  global_init();
  if (!state_) {
    co_return std::unexpected(Error{ErrorKind::kBuilder, request.url, "client was moved from"});
  }
  // Everything is copied out before the first suspension: the Client may be dropped while the
  // request is still running.
  auto prepared = prepare(state_->options, std::move(request));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return co_await detail::perform(std::move(*prepared));
}

std::string redact_url(std::string_view url) {
  const auto range = userinfo_range(url);
  if (!range) return std::string(url);
  const auto colon = url.substr(range->first, range->second - range->first).find(':');
  // A user name alone is no secret.
  if (colon == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, range->first + colon + 1));
  shown += "***";
  shown += url.substr(range->second);
  return shown;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace http
