// The MCP endpoint of the Streamable HTTP transport, as a handler of the plain HTTP server: the
// Host check, routing by method, the session lifecycle (initialize, use, DELETE, expiry), and
// the hand-over of each message to its session's core or to the stateless POST.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <variant>

#include "mcp/http_server.hpp"
#include "mcp/http_service.hpp"
#include "mcp/http_sessions.hpp"
#include "mcp/http_stateless.hpp"
#include "mcp/http_stream_writer.hpp"

namespace mcp::streamable {

class SessionEndpoint final : public Handler {
 public:
  explicit SessionEndpoint(const Options& options);

  boost::asio::awaitable<bool> serve(const IncomingRequest& request, Exchange& exchange) override;
  void shutting_down() override;

  Registry& registry() { return registry_; }

  // Ends idle sessions now and then until the server stops.
  static boost::asio::awaitable<void> expire_sessions(std::shared_ptr<SessionEndpoint> self,
                                                      boost::asio::any_io_executor executor);

 private:
  // An answer is decided first and written after.
  using Decision = std::variant<Response, StreamPlan, StatelessCall>;
  boost::asio::awaitable<Decision> decide(const IncomingRequest& request);
  boost::asio::awaitable<Decision> post(const IncomingRequest& request);
  boost::asio::awaitable<Decision> initialize(Envelope envelope);
  Decision get(const IncomingRequest& request);
  Decision remove(const IncomingRequest& request);

  HandlerFactory session_factory_;
  TaskPlacement placement_;
  Limits limits_;
  base::log::Spans spans_;
  // Stateless requests keep no state between them: one handler serves them all.
  std::shared_ptr<const ServerHandler> stateless_handler_;
  Registry registry_;
  std::atomic<bool> stopping_{false};
};

}  // namespace mcp::streamable
