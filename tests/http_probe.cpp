/*
 * Runs one HTTP request through libcurl and collects status, header fields and body into a Reply,
 * splits event-stream bodies into per-event field values, and starts the server process for HTTP
 * tests. perform connects two callbacks: on_body appends each chunk and can end the transfer early
 * once the Call's stop_when matches, and on_header rebuilds the header list for each response.
 * HttpServe starts the process with a temporary HOME on a port from closed_port, then polls its
 * standard error until the startup line appears.
 */
#include "http_probe.hpp"

#include "base/ascii.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace http_test {

namespace {

using base::ascii::iequals;

// Bundles both pointers so that one WRITEDATA value gives on_body the reply to fill and the call's
// predicate.
struct Progress {
  Reply* reply;
  const Call* call;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  progress->reply->body.append(data, size * count);
  // A return value other than size * count makes curl abort the transfer. perform ignores that
  // error, so `stopped` is how a caller tells a deliberate stop from a failure.
  if (progress->call->stop_when && progress->call->stop_when(progress->reply->body)) {
    progress->reply->stopped = true;
    return 0;  // ends the transfer
  }
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a new response (after a 1xx)
  auto colon = line.find(':');
  // The status line and the blank line that ends the headers have no colon, so they add no field.
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    // The name is kept as sent, and only leading spaces and trailing CR/LF are stripped, so "X: a
    // \r\n" stores the value "a ".
    reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

}  // namespace

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply perform(const Call& call) {
  // The function-local static runs the global init once, and a failure makes every later call
  // throw as well.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("curl_global_init failed");
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  // An empty value would make curl send its own; tests that need no Accept say so.
  Progress progress{&reply, &call};
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (call.body) {
    // POSTFIELDS points into call.body without copying it, which works because `call` outlives
    // curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  // The result is ignored, so an unreachable server shows up only as status 0.
  curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

namespace {

// The values of `field` lines ("field: value") of every event, in order.
std::vector<std::string> field_values(const std::string& body, std::string_view field,
                                      bool messages_only) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    // Only a blank line ("\n\n") ends an event, so a trailing event without one is dropped.
    auto end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    std::string_view event(body.data() + start, end - start);
    start = end + 2;
    bool is_message = false;
    std::optional<std::string> value;
    std::size_t line_start = 0;
    // Using <= reads the final line even though it has no newline.
    while (line_start <= event.size()) {
      auto line_end = event.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = event.size();
      std::string_view line = event.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      if (line == "event: message") is_message = true;
      std::string prefix = std::string(field) + ": ";
      // A later matching line replaces an earlier one, so "data: a\ndata: b" yields "b".
      if (line.starts_with(prefix)) value = std::string(line.substr(prefix.size()));
    }
    if (value && (!messages_only || is_message)) out.push_back(*value);
  }
  return out;
}

}  // namespace

std::vector<std::string> event_data(const std::string& body) {
  // Only events that carry an "event: message" line are counted.
  return field_values(body, "data", true);
}

std::vector<std::string> event_ids(const std::string& body) {
  return field_values(body, "id", false);
}

HttpServe::HttpServe(const std::string& executable,
                     forge_test::ServeProcess::Environment environment)
    : port_(forge_test::closed_port()) {
  environment.emplace("MCP_TRANSPORT", "http");
  environment.emplace("MCP_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_));
  environment.emplace("NO_COLOR", "1");
  environment.emplace("HOME", home_.path().string());
  process_ = std::make_unique<forge_test::ServeProcess>(executable, environment);
  // The exception carries the server's standard error so that a failed start can be diagnosed.
  if (!wait_for_log("starting ravelin on http", std::chrono::seconds(10))) {
    throw std::runtime_error("ravelin did not start: " + process_->stderr_text());
  }
}

std::string HttpServe::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool HttpServe::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole standard error is searched each time, so text logged before this call also counts,
    // and it is polled every 20 ms.
    if (process_->stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace http_test
