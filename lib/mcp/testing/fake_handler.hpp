// A ServerHandler with a few tools whose behaviour the protocol tests and benchmarks lean on:
// `echo` answers its arguments as text, `slow` waits `ms` milliseconds (cancellably), `fail`
// answers an error object, `throw` throws a std::exception and `throw-int` an int, `tasked`
// declares task support.
#pragma once

#include "mcp/handler.hpp"

namespace mcp::testing {

class FakeHandler final : public ServerHandler {
 public:
  ServerInfo server_info() const override;
  std::vector<Tool> list_tools() const override;
  std::optional<Tool> get_tool(std::string_view name) const override;
  boost::asio::awaitable<std::expected<boost::json::object, ErrorObject>> call_tool(
      std::string name, std::optional<boost::json::object> arguments) const override;
};

}  // namespace mcp::testing
