#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "base/sha256.hpp"
#include "base/unicode.hpp"
#include "http-client/http_client.hpp"
#include "mcp/http_checks.hpp"
#include "transport/descriptors.hpp"
#include "transport/http.hpp"
#include "transport/serve.hpp"

namespace ravelin::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingToken =
    "http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start an "
    "unauthenticated listener that would expose Forgejo credentials";
constexpr std::string_view kBadAddressSyntax = "invalid socket address syntax";
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr int kUnauthorized = 401;
constexpr std::string_view kDescriptorShortfall =
    "descriptor limit below what the connection caps allow open; calls beyond it fail for want of "
    "descriptors";

// An environment value that is set and valid Unicode.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The display form: "127.0.0.1:8080", "[::1]:9000".
std::string display_address(const std::string& ip, std::uint16_t port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    std::string ip(text.substr(1, close - 1));
    // A scope ("%eth0") is not part of this syntax.
    if (!port || ip.find('%') != std::string::npos) return std::nullopt;
    auto address = asio::ip::make_address_v6(ip, ec);
    if (ec) return std::nullopt;
    return SocketAddress{address.to_string(), *port, display_address(address.to_string(), *port)};
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return SocketAddress{address.to_string(), *port, display_address(address.to_string(), *port)};
}

// One line when the connection caps allow more descriptors open than the process may have: the
// operator then knows why calls fail on descriptors instead of waiting at the caps.
void warn_of_descriptor_shortfall(std::size_t transport_connections, std::size_t workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const auto budget = descriptor_budget(limit.rlim_cur, transport_connections, workers);
  if (!budget.short_of_need()) return;
  base::log::warn(
      kHttpLogTarget, kDescriptorShortfall,
      {base::log::display("limit", std::to_string(budget.limit)),
       base::log::display("needed", std::to_string(budget.need())),
       base::log::display("connections", std::to_string(budget.transport_connections)),
       base::log::display("forge_connections", std::to_string(budget.forge_connections))});
}

}  // namespace

base::Result<SocketAddress> resolve_addr(std::optional<std::string_view> value) {
  std::string_view text = value.value_or(kDefaultHttpAddr);
  if (auto address = parse_socket_address(text)) return *address;
  return std::unexpected(base::Report(std::string(kBadAddressSyntax))
                             .context(fmt::format("invalid MCP_HTTP_ADDR `{}`", text)));
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected) {
  if (!authorization || !authorization->starts_with(kBearerPrefix)) return false;
  std::string_view presented = authorization->substr(kBearerPrefix.size());
  return base::equal_in_constant_time(base::sha256(presented), base::sha256(expected));
}

mcp::streamable::Filter require_bearer(std::shared_ptr<const std::string> expected) {
  return [expected = std::move(expected)](const mcp::streamable::RequestHead& request)
             -> std::optional<mcp::streamable::Response> {
    std::optional<std::string_view> value = request.header("Authorization");
    if (value && !mcp::streamable::plain_header_text(*value)) value.reset();
    if (bearer_matches(value, *expected)) return std::nullopt;
    // Nothing about why the token was refused: an empty body. The challenge names the scheme,
    // which a 401 must carry and which tells MCP clients that authorization is what failed.
    return mcp::streamable::Response{kUnauthorized, {}, {{"WWW-Authenticate", "Bearer"}}};
  };
}

namespace {

// SIGINT and SIGTERM caught from here on; `sigint` tells whether SIGINT could be (without it
// there is no orderly way to stop, and the wait ends at once).
struct Signals {
  std::shared_ptr<asio::signal_set> set;
  bool sigint = false;
};

Signals install_signals(const asio::any_io_executor& executor) {
  Signals signals{std::make_shared<asio::signal_set>(executor), false};
  boost::system::error_code ec;
  signals.set->add(SIGINT, ec);
  signals.sigint = !ec;
  signals.set->add(SIGTERM, ec);  // without SIGTERM, SIGINT alone stops the server
  return signals;
}

asio::awaitable<void> wait_for_signal(Signals installed, mcp::streamable::ShutdownToken token) {
  auto executor = co_await asio::this_coro::executor;
  auto signals = installed.set;
  if (installed.sigint) {
    // The server may end on its own (it failed): the wait ends with it.
    token.on_fire([signals, executor] {
      asio::post(executor, [signals] { signals->cancel(); });
    });
    auto [wait_ec, number] =
        co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;
  }
  base::log::info(kHttpLogTarget, "shutdown signal received, stopping http server");
  // Later signals are swallowed for as long as the run time lives.
  auto swallow = std::make_shared<std::function<void(boost::system::error_code, int)>>();
  *swallow = [signals, weak = std::weak_ptr(swallow)](boost::system::error_code ec, int) {
    if (ec) return;
    if (auto again = weak.lock()) signals->async_wait(*again);
  };
  signals->async_wait([signals, swallow](boost::system::error_code ec, int n) { (*swallow)(ec, n); });
  token.fire();
}

}  // namespace

asio::awaitable<void> shutdown_signal(mcp::streamable::ShutdownToken token) {
  auto executor = co_await asio::this_coro::executor;
  Signals signals = install_signals(executor);
  co_await wait_for_signal(std::move(signals), std::move(token));
}

asio::awaitable<base::Result<void>> serve_http(server::ForgejoServer server,
                                               mcp::TaskPlacement spread, std::size_t workers) {
  // The token is checked first: a missing token is the message an operator must see, even with
  // a bad address as well.
  auto token = unicode_env("MCP_HTTP_TOKEN");
  if (!token || token->empty()) co_return base::fail(std::string(kMissingToken));
  auto expected = std::make_shared<const std::string>(std::move(*token));

  auto addr_text = unicode_env("MCP_HTTP_ADDR");
  auto addr = resolve_addr(addr_text ? std::optional<std::string_view>(*addr_text) : std::nullopt);
  if (!addr) co_return std::unexpected(std::move(addr.error()));

  mcp::streamable::ShutdownToken shutdown;
  mcp::streamable::Options options;
  options.mount = "/mcp";
  options.filters.push_back(require_bearer(expected));
  options.session_factory = [server] {
    return std::make_shared<const server::ForgejoServer>(server);
  };
  options.placement = spread;
  options.shutdown = shutdown;

  const std::size_t max_connections = options.limits.max_connections;
  auto executor = co_await asio::this_coro::executor;
  auto http = mcp::streamable::Server::bind(executor, addr->ip, addr->port, std::move(options));
  if (!http) {
    co_return std::unexpected(
        std::move(http.error()).context(fmt::format("failed to bind {}", addr->display)));
  }
  // Caught before the start line goes out: whoever reads it may stop the server at once.
  Signals signals = install_signals(executor);
  // The address actually bound: with port 0 the operator learns the port the system chose. The
  // host is shown as on stdio, its password masked.
  base::log::info(kHttpLogTarget, "starting ravelin on http",
                  {base::log::display("addr", display_address(addr->ip, (*http)->local_port())),
                   base::log::text("endpoint", "/mcp"),
                   base::log::display("host", http::redact_url(server.base_url().href()))});
  warn_of_descriptor_shortfall(max_connections, workers);

  asio::co_spawn(executor, wait_for_signal(std::move(signals), shutdown), asio::detached);
  auto outcome = co_await (*http)->run();
  shutdown.fire();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()).context("http server error"));
  co_return base::Result<void>{};
}

}  // namespace ravelin::transport
