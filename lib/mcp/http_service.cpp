/*
 * Builds the Streamable HTTP server by pairing a SessionEndpoint, which answers requests, with a
 * plain HttpServer, both held in one shared Impl. server_options turns the service Options into
 * the server's ServerOptions. Server::bind creates the Impl and listens before a Server is handed
 * out. Server::run starts session expiry beside the accept loop. FdServer shares the same Impl
 * without a listener and ends sessions through the endpoint's registry.
 */
#include "mcp/http_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mcp/http_endpoint.hpp"

namespace mcp::streamable {

namespace asio = boost::asio;

namespace {

ServerOptions server_options(const Options& options) {
  const Limits& l = options.limits;
  // The fields follow the aggregate order of ServerOptions and ConnectionLimits. The session
  // limits (max_sessions, keep_alive, replay_bytes and the session time-outs) are not copied; the
  // endpoint gets them from the whole Options.
  return ServerOptions{
      options.mount,
      options.filters,
      options.placement,
      options.shutdown,
      ConnectionLimits{l.header_timeout, l.idle_timeout, l.write_timeout, l.max_header_bytes,
                       l.max_body_bytes, l.max_connections, l.max_unproven_connections,
                       l.shutdown_grace},
      options.spans};
}

}  // namespace

struct Server::Impl {
  // Members initialize in declaration order, so endpoint exists before server takes it as its
  // handler. ex is copied into executor before it is moved into server.
  Impl(asio::any_io_executor ex, const Options& options)
      : executor(ex),
        endpoint(std::make_shared<SessionEndpoint>(options)),
        server(std::move(ex), server_options(options), endpoint) {}

  asio::any_io_executor executor;
  std::shared_ptr<SessionEndpoint> endpoint;
  HttpServer server;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Starts the shutdown only if it has not begun already.
  if (!impl_->server.stopping()) impl_->server.begin_shutdown();
}

base::Result<std::unique_ptr<Server>> Server::bind(asio::any_io_executor executor,
                                                   const std::string& ip, std::uint16_t port,
                                                   Options options) {
  auto impl = std::make_shared<Impl>(std::move(executor), options);
  // On a failed bind the error is returned and the Impl is released, so no Server exists without a
  // listener.
  if (auto listening = impl->server.listen(ip, port); !listening) {
    return std::unexpected(std::move(listening.error()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::local_port() const { return impl_->server.local_port(); }

asio::awaitable<base::Result<void>> Server::run() {
  // Expiry is spawned detached on the same executor, so run awaits only the accept loop.
  asio::co_spawn(impl_->executor, SessionEndpoint::expire_sessions(impl_->endpoint, impl_->executor),
                 asio::detached);
  co_return co_await impl_->server.run();
}

std::size_t Server::session_count() const { return impl_->endpoint->registry().size(); }

FdServer::FdServer(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Server::Impl>(std::move(executor), options)) {}

// Without a listener there is no server shutdown here; sessions are ended directly through the
// registry.
FdServer::~FdServer() { impl_->endpoint->registry().close_all(); }

asio::awaitable<void> FdServer::serve_fd(int fd) { co_await impl_->server.serve_fd(fd); }

void FdServer::close_sessions() { impl_->endpoint->registry().close_all(); }

}  // namespace mcp::streamable
