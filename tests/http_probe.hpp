// Talking HTTP to a spawned `ravelin serve` in HTTP mode: a libcurl client that returns status,
// header fields and body (and can stop reading an event stream once it has seen enough), a raw
// socket for bytes no client would send, and the spawned server itself on a free port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge_serve_process.hpp"
#include "support/raw_http.hpp"

namespace http_test {

struct Reply {
  long status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool stopped = false;  // reading ended because `stop_when` said so

  // First field of that name, case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // Reading stops (successfully) as soon as this is true of the body so far.
  std::function<bool(const std::string&)> stop_when;
  std::chrono::milliseconds timeout{10000};
};

Reply perform(const Call& call);

// The `data:` payloads of the `message` events in an event-stream body, in order.
std::vector<std::string> event_data(const std::string& body);
// The `id:` values of every event, in order.
std::vector<std::string> event_ids(const std::string& body);

using test_support::raw_exchange;

// `ravelin serve` with MCP_TRANSPORT=http on a free loopback port, started and ready.
class HttpServe {
 public:
  // `environment` is added to MCP_TRANSPORT, MCP_HTTP_ADDR, NO_COLOR and HOME (a temporary one).
  HttpServe(const std::string& executable, forge_test::ServeProcess::Environment environment);
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/mcp") const;
  forge_test::ServeProcess& process() { return *process_; }
  // Waits for a line of standard error containing `text`.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout);

 private:
  forge_test::TempDir home_;
  std::uint16_t port_;
  std::unique_ptr<forge_test::ServeProcess> process_;
};

}  // namespace http_test
