/*
 * Turns request descriptions into URLs, sends them through the HTTP client and sorts each answer
 * into success or one of the ForgeError alternatives. Paths come from repo_path and name_segment;
 * fetch forms the full URL with form_url, sends it, logs the redacted URL and the answer's size,
 * then hands the response to judge, which decodes error bodies only for the statuses the caller
 * lists. check_total_count is a separate check on the `x-total-count` header. DisplayVisitor gives
 * each error its one-line text, and to_report places detail and body excerpts beneath that text.
 */
#include "rest-client/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <string>
#include <system_error>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace forgejo {
namespace {

constexpr std::string_view kLogTarget = "ravelin::forge";
constexpr std::string_view kApiRoot = "/api/v1";
// Only exactly 200 counts as success; any other 2xx status becomes UnexpectedStatus unless the
// caller lists it.
constexpr int kSuccessStatus = 200;
// Only a 404 error body carries `errors`.
constexpr int kStatusWithErrorList = 404;
// Report causes keep the start of an odd body; the whole of it helps nobody in a log line.
constexpr std::size_t kBodyExcerptLimit = 1024;

// One overload per ForgeError alternative, so std::visit in display() stops compiling if an
// alternative is added without its text.
struct DisplayVisitor {
  std::string operator()(const TransportError& e) const { return e.error.display(); }
  std::string operator()(const MalformedResponse&) const {
    return std::string(kMalformedResponseText);
  }
  std::string operator()(const UnexpectedStatus& e) const {
    // A code without a standard phrase keeps the separating space.
    return fmt::format("unexpected status code {} {}", e.status, http::reason_phrase(e.status));
  }
  std::string operator()(const ApiError& e) const {
    // With no message the text is the bare kind, e.g. "not found"; with a message it becomes "not
    // found: <message>".
    if (!e.message) return std::string(describe(e.kind));
    return fmt::format("{}: {}", describe(e.kind), *e.message);
  }
  std::string operator()(const RefusedName& e) const {
    return fmt::format(R"({} "{}" cannot be sent: "." and ".." would change the request path)",
                       e.role, e.value);
  }
};

// A 3000-byte body gives "body (3000 bytes, first 1024): " followed by its first 1024 bytes;
// bodies up to the limit are kept whole.
std::string body_excerpt(std::string_view body) {
  if (body.size() <= kBodyExcerptLimit) return fmt::format("body: {}", body);
  return fmt::format("body ({} bytes, first {}): {}", body.size(), kBodyExcerptLimit,
                     body.substr(0, kBodyExcerptLimit));
}

// `member` must be missing, null or a string; the string comes back.
std::expected<std::optional<std::string>, std::string> optional_string(
    const boost::json::object& object, std::string_view member) {
  const auto* value = object.if_contains(member);
  // A missing member and a JSON null are treated alike, as no value.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(fmt::format("`{}` is not a string", member));
  return std::string(value->get_string());
}

}  // namespace

std::string_view describe(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::kUnauthorized:
      return "unauthorized";
    case ApiErrorKind::kAccessDenied:
      return "access denied";
    case ApiErrorKind::kNotFound:
      return "not found";
    case ApiErrorKind::kValidationFailed:
      return "validation failed";
  }
  // Reached only for a value outside the four enumerators; leaving out a default keeps compiler
  // warnings for unhandled new enumerators.
  return "api error";
}

std::string display(const ForgeError& error) { return std::visit(DisplayVisitor{}, error); }

// A transport error with detail puts that detail at the root; a malformed response puts the body
// excerpt at the root and adds its detail and the display text as context; every other case is the
// display text alone.
base::Report to_report(const ForgeError& error, std::source_location where) {
  const std::string text = display(error);
  if (const auto* transport = std::get_if<TransportError>(&error)) {
    if (!transport->error.detail.empty()) {
      return base::Report(transport->error.detail, where).context(text);
    }
  } else if (const auto* malformed = std::get_if<MalformedResponse>(&error)) {
    return base::Report(body_excerpt(malformed->body), where)
        .context(malformed->detail)
        .context(text);
  }
  return base::Report(text, where);
}

std::expected<std::string, ForgeError> name_segment(std::string_view value, std::string_view role) {
  // Resolution would drop a "." segment or climb one level for "..", so the request would reach
  // another path than the one asked for.
  if (value == "." || value == "..") {
    // For example, repo_path with repo ".." yields RefusedName{"repository", ".."}, displayed as:
    // repository ".." cannot be sent.
    return std::unexpected(RefusedName{std::string(role), std::string(value)});
  }
  return url::encode_path_segment(value);
}

std::expected<std::string, ForgeError> repo_path(std::string_view owner, std::string_view repo) {
  auto owner_segment = name_segment(owner, "owner");
  if (!owner_segment) return std::unexpected(std::move(owner_segment.error()));
  auto repo_segment = name_segment(repo, "repository");
  if (!repo_segment) return std::unexpected(std::move(repo_segment.error()));
  // Each name is checked and encoded before formatting, so an owner holding '/' cannot add a path
  // level.
  return fmt::format("{}/repos/{}/{}", kApiRoot, *owner_segment, *repo_segment);
}

std::expected<std::string, ForgeError> form_url(const url::Url& base,
                                                const RequestDescription& request) {
  auto resolved = base.join(request.path);
  if (!resolved) {
    // Only a base without a hierarchical path gets here; client construction refuses those
    // schemes already, so this is the HTTP client's "cannot be formed" case.
    return std::unexpected(
        TransportError{http::Error{http::ErrorKind::kBuilder,
                                   http::redact_url(base.href() + request.path),
                                   std::string(url::describe(resolved.error()))}});
  }
  // The resolved URL has no query or fragment: the reference replaced both.
  std::string out = resolved->href();
  out.push_back('?');
  // A copy keeps the caller's query intact; page and limit go after the caller's pairs.
  QueryPairs pairs = request.query;
  if (request.page) pairs.emplace_back("page", std::to_string(*request.page));
  if (request.limit) pairs.emplace_back("limit", std::to_string(*request.limit));
  out += url::form_urlencode(pairs);
  return out;
}

std::expected<std::optional<std::string>, std::string> decode_error_body(std::string_view body,
                                                                         bool with_errors) {
  boost::system::error_code ec;
  // The error-code overload reports bad JSON as a value instead of throwing.
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec) return std::unexpected(fmt::format("error body is not JSON: {}", ec.message()));
  if (!value.is_object()) return std::unexpected(std::string("error body is not a JSON object"));
  const auto& object = value.get_object();

  auto message = optional_string(object, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  // `url` is only type-checked; its value is dropped, but a non-string still makes the body
  // malformed.
  if (auto url = optional_string(object, "url"); !url) return std::unexpected(url.error());
  // Set only for a 404; `errors` must then be absent, null or an array of strings, and its
  // contents are not kept.
  if (with_errors) {
    const auto* errors = object.if_contains("errors");
    if (errors != nullptr && !errors->is_null()) {
      if (!errors->is_array()) return std::unexpected(std::string("`errors` is not an array"));
      for (const auto& item : errors->get_array()) {
        if (!item.is_string()) {
          return std::unexpected(std::string("`errors` holds an element that is not a string"));
        }
      }
    }
  }
  // May be nullopt, giving an ApiError without a message.
  return std::move(*message);
}

std::expected<void, ForgeError> judge(const http::Response& response,
                                      std::span<const ErrorStatus> error_statuses) {
  // A 200 passes before error_statuses is consulted, even if the list names 200.
  if (response.status == kSuccessStatus) return {};
  // The first entry with a matching status decides; a status not listed becomes UnexpectedStatus
  // and its body is not read.
  for (const auto& entry : error_statuses) {
    if (entry.status != response.status) continue;
    auto message = decode_error_body(response.body, response.status == kStatusWithErrorList);
    if (!message) {
      // The detail is prefixed with the status, e.g. "status 404: `errors` is not an array", and
      // the whole body is kept for to_report's excerpt.
      return std::unexpected(MalformedResponse{
          fmt::format("status {}: {}", response.status, message.error()), response.body});
    }
    return std::unexpected(ApiError{entry.kind, std::move(*message)});
  }
  return std::unexpected(UnexpectedStatus{response.status});
}

// A missing header passes. "+12" is checked as "12" and "-5" as "-5"; "+-3" fails the digit test,
// and "99999999999999999999" passes it but fails from_chars with an out-of-range error.
std::expected<void, ForgeError> check_total_count(const http::Response& response) {
  const auto value = response.header("x-total-count");
  if (!value) return {};
  const std::string_view text = *value;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  bool well_formed = base::ascii::all_digits(digits);
  if (well_formed) {
    // from_chars takes a '-' but not a '+'; with only digits left it can fail on range alone.
    const std::string_view number_text = negative ? text : digits;
    std::int64_t number = 0;
    const auto [end, ec] =
        std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
    well_formed = ec == std::errc() && end == number_text.data() + number_text.size();
  }
  if (!well_formed) {
    return std::unexpected(MalformedResponse{
        fmt::format("x-total-count \"{}\" is not a signed 64-bit integer", text), response.body});
  }
  return {};
}

// Takes the request by value, so the coroutine owns it across the suspension at send. A returned
// response has already passed judge; its body is not parsed here.
boost::asio::awaitable<std::expected<http::Response, ForgeError>> fetch(
    const url::Url& base, const http::Client& http, RequestDescription request,
    std::span<const ErrorStatus> error_statuses) {
  auto target = form_url(base, request);
  if (!target) co_return std::unexpected(std::move(target.error()));

  http::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = std::move(*target);
  base::log::debug(
      kLogTarget, "sending forge request",
      {base::log::text("method", outgoing.method),
       base::log::text("url", http::redact_url(outgoing.url))});
  // A send failure is logged with its detail and returned as TransportError without reaching
  // judge.
  auto response = co_await http.send(std::move(outgoing));
  if (!response) {
    base::log::debug(kLogTarget, "forge request failed",
                     {base::log::text("detail", response.error().detail)});
    co_return std::unexpected(TransportError{std::move(response.error())});
  }
  base::log::debug(kLogTarget, "forge answer",
                   {base::log::display("status", std::to_string(response->status)),
                    base::log::display("bytes", std::to_string(response->body.size()))});

  if (auto judged = judge(*response, error_statuses); !judged) {
    co_return std::unexpected(std::move(judged.error()));
  }
  co_return std::move(*response);
}

}  // namespace forgejo
