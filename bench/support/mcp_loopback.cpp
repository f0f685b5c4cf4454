/*
 * Builds the requests and the two-server set-up that the protocol-level HTTP benchmarks share.
 * start_loopback serves the issue from a one-worker nginx forge on a loopback port, writes a
 * keys.json login for that port under a scratch HOME, and starts ravelin pointed at the forge.
 * mcp_post gives each request the bearer token and content headers but no protocol version.
 * stateless_call then adds the modern version with Mcp-Method and Mcp-Name, while open_session and
 * join_session add the legacy version with a session id.
 */
#include "support/mcp_loopback.hpp"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "forge_serve_process.hpp"
#include "support/process_figures.hpp"

namespace bench_support {

// A comma is added only when params_inside has members. Empty params give
// "params":{"_meta":{...}}, and kIssueParams gives
// "params":{"name":"get_issue",...,"_meta":{...}}.
std::string stateless_body(std::string_view method, std::string_view params_inside, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
         std::string(method) + R"(","params":{)" + std::string(params_inside) +
         (params_inside.empty() ? "" : ",") +
         R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(kModernVersion) +
         R"(","io.modelcontextprotocol/clientCapabilities":{}}}})";
}

std::vector<std::pair<std::string, std::string>> mcp_headers(std::string_view version) {
  return {{"Authorization", "Bearer " + std::string(kToken)},
          {"Accept", "application/json, text/event-stream"},
          {"Content-Type", "application/json"},
          {"MCP-Protocol-Version", std::string(version)}};
}

std::optional<RunArgs> run_args(int argc, char** argv, int default_seconds, int default_rounds,
                                int least_rounds) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELIN_EXECUTABLE [ROUND_SECONDS [ROUNDS]]\n", argv[0]);
    return std::nullopt;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away (`| head`) must not kill the run before it stops its servers.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  // atoi gives 0 for text that is not a number, so "x" as ROUND_SECONDS becomes 1. A missing or
  // too small ROUNDS is raised to least_rounds.
  return RunArgs{argv[1], std::max(1, argc > 2 ? std::atoi(argv[2]) : default_seconds),
                 std::max(least_rounds, argc > 3 ? std::atoi(argv[3]) : default_rounds)};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  // If the file cannot be read, all three stay empty and the result is just two blanks.
  return one + " " + five + " " + fifteen;
}

Loopback start_loopback(const std::string& executable, const std::filesystem::path& scratch) {
  Loopback out;
  const std::string issue = forge_test::read_file(std::filesystem::path(RAVELIN_TESTDATA_DIR) /
                                                  "forge" / "issue.json");
  const std::uint16_t forge_port = forge_test::closed_port();
  out.forge =
      start_static_forge(scratch / "forge", {{std::string(kIssuePath), issue}}, forge_port);
  // When the forge fails, ravelin is never started, so both members come back null.
  if (!out.forge->ok()) {
    std::fprintf(stderr, "the fake Forgejo (nginx) did not start:\n%s\n", out.forge->log().c_str());
    out.forge.reset();
    return out;
  }
  const auto home = scratch / "home";
  std::filesystem::create_directories(home / ".local/share/tackle");
  // The login is keyed by the forge's loopback host and port, so the port must be chosen before
  // ravelin starts.
  std::ofstream(home / ".local/share/tackle/keys.json")
      << R"({"hosts": {"127.0.0.1:)" << forge_port
      << R"(": {"type": "Application", "name": "bench", "token": "app-token"}}})";
  // A start failure surfaces as an exception whose message goes to standard error. ravelin then
  // stays null while the forge keeps running.
  try {
    out.ravelin = std::make_unique<http_test::HttpServe>(
        executable, forge_test::ServeProcess::Environment{
                        {"HOME", home.string()},
                        {"FORGEJO_HOST", "http://127.0.0.1:" + std::to_string(forge_port)},
                        {"MCP_HTTP_TOKEN", std::string(kToken)}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return out;
}

http_test::Call mcp_post(std::uint16_t port, std::string body) {
  http_test::Call call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // The version header is skipped so that each caller adds exactly one: stateless_call adds the
  // modern version, join_session the legacy one.
  for (const auto& [name, value] : mcp_headers(kLegacyVersion)) {
    if (name != "MCP-Protocol-Version") call.headers.push_back(name + ": " + value);
  }
  call.body = std::move(body);
  return call;
}

http_test::Reply stateless_call(std::uint16_t port, std::string_view method,
                                std::string_view tool, std::string body) {
  auto call = mcp_post(port, std::move(body));
  call.headers.push_back("MCP-Protocol-Version: " + std::string(kModernVersion));
  call.headers.push_back("Mcp-Method: " + std::string(method));
  if (!tool.empty()) call.headers.push_back("Mcp-Name: " + std::string(tool));
  return http_test::perform(call);
}

// These are plain substring checks. Any non-200 status fails, and so does a 200 tool reply
// carrying "isError":true.
bool is_result(const http_test::Reply& reply) {
  return reply.status == 200 && reply.body.find(R"("result")") != std::string::npos &&
         reply.body.find(R"("isError":true)") == std::string::npos;
}

std::string open_session(std::uint16_t port) {
  auto call = mcp_post(port, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                             R"("protocolVersion":")" + std::string(kLegacyVersion) +
                             R"(","capabilities":{},"clientInfo":{"name":"bench",)"
                             R"("version":"1"}}})");
  const auto init = http_test::perform(call);
  const auto id = init.header("Mcp-Session-Id");
  // A session needs both a 200 status and the session id header; if either is missing, the id is
  // empty.
  if (init.status != 200 || !id) return {};
  // The same call is reused for the notification, now with the session id and legacy version added
  // and only its body replaced.
  join_session(call, *id);
  call.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  // Only a 202 for the notification counts. Any other status turns the whole open into an empty
  // id.
  return http_test::perform(call).status == 202 ? *id : std::string();
}

void join_session(http_test::Call& call, const std::string& id) {
  call.headers.push_back("Mcp-Session-Id: " + id);
  call.headers.push_back("MCP-Protocol-Version: " + std::string(kLegacyVersion));
}

}  // namespace bench_support
