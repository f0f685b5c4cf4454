// The start lines an operator reads first: the HTTP line names the address actually bound (with
// port 0, the port the system chose), and neither transport shows a password from FORGEJO_HOST.
// Standard error is read through a pipe, so each test waits for the line itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "forge_serve_process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace process = base::process;

// A spawned `ravelin serve` whose standard error is read line by line.
class LoggedServe {
 public:
  // With `descriptor_limit`, the process starts under that descriptor limit (soft and hard).
  explicit LoggedServe(std::vector<std::pair<std::string, std::string>> environment,
                       std::optional<int> descriptor_limit = std::nullopt) {
    environment.emplace_back("HOME", home_.path().string());
    environment.emplace_back("NO_COLOR", "1");
    process::Command command{.executable = RAVELIN_EXECUTABLE,
                             .arguments = {"serve"},
                             .environment = process::isolated_environment(environment)};
    if (descriptor_limit) {
      command.arguments = {
          "-c", "ulimit -n " + std::to_string(*descriptor_limit) + R"( && exec "$0" serve)",
          RAVELIN_EXECUTABLE};
      command.executable = "/bin/sh";
    }
    auto child = process::spawn(command, {.in = process::Stream::kPipe,
                                          .out = process::Stream::kNull,
                                          .err = process::Stream::kPipe});
    if (!child) throw std::runtime_error("spawn: " + child.error().message());
    child_.emplace(std::move(*child));
  }

  // Standard error up to and including the first line that contains `text`; empty when the
  // stream ended (or `limit` passed, as a guard against a hang) without such a line.
  std::string read_until(std::string_view text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = seen_.find(text); at != std::string::npos) {
        auto end = seen_.find('\n', at);
        if (end != std::string::npos) return seen_.substr(0, end + 1);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd wanted{.fd = child_->err().get(), .events = POLLIN, .revents = 0};
      if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t got = ::read(child_->err().get(), buffer, sizeof buffer);
      if (got <= 0) return {};
      seen_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Everything standard error held until the child closed it.
  std::string read_all() {
    read_until("\x01never\x01");
    return seen_;
  }

  // SIGTERM (HTTP) or the end of standard input (stdio); then the exit code.
  int stop(bool http) {
    if (http) {
      ::kill(child_->pid(), SIGTERM);
    } else {
      // A client that initializes and leaves: the end of input then ends the process cleanly.
      const std::string initialize =
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
          R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
          "\n";
      if (::write(child_->in().get(), initialize.data(), initialize.size()) < 0) return -1;
      child_->in().reset();
    }
    auto status = child_->wait_for(10s);
    return status ? status->code : -1;
  }

 private:
  forge_test::TempDir home_;
  std::optional<process::Child> child_;
  std::string seen_;
};

// The value of `name=` in a log line, up to the next blank.
std::string field(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=";
  auto at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return line.substr(at, line.find_first_of(" \n", at) - at);
}

std::uint16_t port_of(std::string_view address) {
  auto colon = address.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string_view::npos) return 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  return port;
}

TEST(HttpStartLine, PortZeroShowsThePortTheSystemChose) {
  struct Case {
    std::string configured;
    std::string host_part;  // what the logged address must start with
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:0", "127.0.0.1:"}, {"[::1]:0", "[::1]:"}}) {
    SCOPED_TRACE(c.configured);
    LoggedServe serve({{"MCP_TRANSPORT", "http"},
                       {"MCP_HTTP_TOKEN", "t"},
                       {"MCP_HTTP_ADDR", c.configured},
                       {"FORGEJO_HOST", "http://forge.test/"}});
    const std::string log = serve.read_until("starting ravelin on http");
    ASSERT_FALSE(log.empty()) << serve.read_all();
    const std::string addr = field(log, "addr");
    EXPECT_TRUE(addr.starts_with(c.host_part)) << log;
    const std::uint16_t port = port_of(addr);
    EXPECT_NE(port, 0) << log;
    if (c.host_part == "127.0.0.1:") {
      // The logged port is the one that answers: a request without a token gets 401.
      auto reply = test_support::raw_exchange(
          port, "GET /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 5000ms);
      EXPECT_TRUE(reply.received.starts_with("HTTP/1.1 401 ")) << reply.received;
    }
    EXPECT_EQ(serve.stop(true), 0);
  }
}

TEST(StartLines, NeitherTransportShowsTheHostPassword) {
  struct Case {
    std::string transport;
    std::string line;
  };
  const std::string host = "http://bob:s3cr3t-pw@forge.test:3000/sub/";
  for (const Case& c : std::vector<Case>{{"stdio", "starting ravelin on stdio"},
                                         {"http", "starting ravelin on http"}}) {
    SCOPED_TRACE(c.transport);
    LoggedServe serve({{"MCP_TRANSPORT", c.transport},
                       {"MCP_HTTP_TOKEN", "t"},
                       {"MCP_HTTP_ADDR", "127.0.0.1:0"},
                       {"FORGEJO_HOST", host}});
    const std::string log = serve.read_until(c.line);
    ASSERT_FALSE(log.empty()) << serve.read_all();
    EXPECT_EQ(field(log.substr(log.find(c.line)), "host"), "http://bob:***@forge.test:3000/sub/")
        << log;
    EXPECT_EQ(serve.stop(c.transport == "http"), 0);
    const std::string all = log + serve.read_all();
    EXPECT_EQ(all.find("s3cr3t-pw"), std::string::npos) << all;
  }
}

// Under a descriptor limit below what the connection caps allow open, the HTTP transport says
// so after its start line, naming the limit and the caps; the start line stays as it is.
TEST(HttpStartLine, ADescriptorLimitBelowTheCapsIsReported) {
  constexpr std::string_view kWarning = "descriptor limit below what the connection caps";
  LoggedServe serve({{"MCP_TRANSPORT", "http"},
                     {"MCP_HTTP_TOKEN", "t"},
                     {"MCP_HTTP_ADDR", "127.0.0.1:0"},
                     {"FORGEJO_HOST", "http://forge.test/"}},
                    1024);
  const std::string log = serve.read_until(kWarning);
  ASSERT_FALSE(log.empty()) << serve.read_all();
  const auto start = log.find("starting ravelin on http");
  const auto warning = log.find(kWarning);
  EXPECT_LT(start, warning) << log;
  const std::string line = log.substr(log.rfind('\n', warning) + 1);
  EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  EXPECT_EQ(field(line, "limit"), "1024") << line;
  EXPECT_EQ(field(line, "connections"), "8192") << line;
  // Each worker's forge connections, 1,024 apiece, and the reserve come on top.
  const auto number = [&](std::string_view name) {
    const std::string text = field(line, name);
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  const std::uint64_t forge = number("forge_connections");
  EXPECT_TRUE(forge > 0 && forge % 1024 == 0) << line;
  EXPECT_GT(number("needed"), 8192 + forge) << line;
  EXPECT_EQ(serve.stop(true), 0);
}

}  // namespace
