// Inside the core (private to lib/mcp): the one dispatch table both revisions share, with a
// column for the revisions that know each method, and the run of one method.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "base/log.hpp"
#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/service.hpp"
#include "mcp/stateless.hpp"

namespace mcp {

// What a request's failure reads when its handler threw something that is no std::exception.
inline constexpr std::string_view kUnknownException = "unknown exception";

namespace detail {
// What only a session's request reaches: its `initialize`.
class Handshake {
 public:
  virtual std::expected<boost::json::object, ErrorObject> initialize(
      const std::optional<boost::json::value>& params) = 0;

 protected:
  ~Handshake() = default;
};
}  // namespace detail

// One request on its way through the dispatch table.
struct MethodCall {
  const ServerHandler& handler;
  const Request& request;
  bool stateless;
  MessageSink& reply;                    // for what goes out before the answer
  const std::function<bool()>& stopped;  // whether the request was cancelled
  detail::Handshake* session;            // null for a stateless request
};

// The method's answer. A handler's exception ends only its own request, answered like any
// internal failure; a cancelled request's handler ends this way too, unlogged.
boost::asio::awaitable<MethodResult> run_method(const MethodCall& c, const base::log::Spans& spans);

}  // namespace mcp
