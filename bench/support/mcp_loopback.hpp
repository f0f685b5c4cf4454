// The shared set-up of the HTTP benchmarks driven at the protocol level: `ravelin serve` over
// HTTP in front of the fake Forgejo (nginx serving the issue as a static file) with an
// application login in keys.json, as a user's server has; the MCP requests they send, by hand
// (libcurl) or as wrk requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_probe.hpp"
#include "support/nginx.hpp"

namespace bench_support {

inline constexpr std::string_view kToken = "bench-token-0123456789abcdef";
inline constexpr std::string_view kIssuePath = "/api/v1/repos/octo/hello-world/issues/7";
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kLegacyVersion = "2025-11-25";
// get_issue's params, without the braces.
inline constexpr std::string_view kIssueParams =
    R"("name":"get_issue","arguments":{"owner":"octo","repo":"hello-world","index":7})";

// A stateless request's body: `params_inside` (members, without braces; may be empty) and the
// protocol version and capabilities in `_meta`.
std::string stateless_body(std::string_view method, std::string_view params_inside, int id = 1);

// The headers every MCP POST of these benchmarks carries, with `version` as its protocol version.
std::vector<std::pair<std::string, std::string>> mcp_headers(std::string_view version);

// The command line shared by these benchmarks: RAVELIN_EXECUTABLE [ROUND_SECONDS [ROUNDS]].
struct RunArgs {
  std::string executable;
  int round_seconds = 0;
  int rounds = 0;
};
// Reads the arguments (nullopt after printing the usage) and sets the process up: line-buffered
// output, SIGPIPE ignored, the descriptor limit raised.
std::optional<RunArgs> run_args(int argc, char** argv, int default_seconds, int default_rounds,
                                int least_rounds);

// The three numbers of /proc/loadavg.
std::string load_average();

// The fake Forgejo and ravelin in front of it, both on free loopback ports, in `scratch`.
struct Loopback {
  std::unique_ptr<Nginx> forge;
  std::unique_ptr<http_test::HttpServe> ravelin;
};
// Null members when a server did not start (said on standard error).
Loopback start_loopback(const std::string& executable, const std::filesystem::path& scratch);

// A POST of `body` to ravelin's /mcp on `port` with the common headers.
http_test::Call mcp_post(std::uint16_t port, std::string body);
// A stateless call (headers Mcp-Method, and Mcp-Name when `tool` is not empty).
http_test::Reply stateless_call(std::uint16_t port, std::string_view method,
                                std::string_view tool, std::string body);
// A 200 answer holding a result that is not a tool error.
bool is_result(const http_test::Reply& reply);
// initialize + notifications/initialized: the legacy session's id, empty on failure.
std::string open_session(std::uint16_t port);
// `call` in the legacy session `id`.
void join_session(http_test::Call& call, const std::string& id);

}  // namespace bench_support
