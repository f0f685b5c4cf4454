// Layers: this file forms requests (default headers merged with the request's, every name and
// value checked so nothing from outside can add a header line) and owns the error texts;
// transfer.cpp runs them on libcurl's multi socket interface; reason_phrase.cpp is the status
// table.
#include "http-client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "http-client/transfer.hpp"

namespace http {
namespace {

constexpr std::string_view kSendPhrase = "error sending request";
constexpr std::string_view kBodyPhrase = "request or response body error";
constexpr std::string_view kRedirectPhrase = "error following redirect";
constexpr std::string_view kBuilderPhrase = "builder error";

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// RFC 9110 token: the shape of header names and methods.
bool is_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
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
  if (header.value.empty()) return header.name + ";";
  return header.name + ": " + header.value;
}

std::expected<detail::Prepared, Error> prepare(const ClientOptions& options, Request request) {
  auto refuse = [&](std::string detail) {
    return std::unexpected(Error{ErrorKind::kBuilder, request.url, std::move(detail)});
  };
  if (!has_http_scheme(request.url)) return refuse("URL scheme is not http or https");
  if (!is_token(request.method)) return refuse("invalid HTTP method");

  std::vector<const Header*> merged;
  for (const auto& header : options.default_headers) {
    const bool overridden = std::ranges::any_of(
        request.headers, [&](const Header& own) { return iequals(own.name, header.name); });
    if (!overridden) merged.push_back(&header);
  }
  for (const auto& header : request.headers) merged.push_back(&header);

  detail::Prepared prepared;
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
  // A body must not wait for "100 Continue", and must not be labelled as a form by curl.
  if (!present("Expect")) prepared.header_lines.push_back("Expect:");
  const bool sends_body = request.body.has_value() || request.method == "POST";
  if (sends_body && !present("Content-Type")) prepared.header_lines.push_back("Content-Type:");

  prepared.method = std::move(request.method);
  prepared.url = std::move(request.url);
  prepared.body = std::move(request.body);
  prepared.max_redirects = options.max_redirects;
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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace http
