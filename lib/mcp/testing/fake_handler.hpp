// A ServerHandler with a few tools whose behaviour the protocol tests and benchmarks lean on:
// `echo` answers its arguments as text, `slow` waits `ms` milliseconds (cancellably), `fail`
// answers an error object, `throw` throws a std::exception and `throw-int` an int, `tasked`
// declares task support.
#pragma once

#include <atomic>

#include "mcp/handler.hpp"

namespace mcp::testing {

class FakeHandler final : public ServerHandler {
 public:
  ServerInfo server_info() const override;
  std::vector<Tool> list_tools() const override;
  std::optional<Tool> get_tool(std::string_view name) const override;
  boost::asio::awaitable<std::expected<std::string, ErrorObject>> call_tool(
      std::string name, std::optional<boost::json::object> arguments) const override;
};

// FakeHandler's tools, counting how often the core asks for their listing; `fixed` is what it
// answers to tools_fixed().
class CountingHandler final : public ServerHandler {
 public:
  explicit CountingHandler(bool fixed) : fixed_(fixed) {}
  ServerInfo server_info() const override { return inner_.server_info(); }
  std::vector<Tool> list_tools() const override;
  bool tools_fixed() const override { return fixed_; }
  std::optional<Tool> get_tool(std::string_view name) const override {
    return inner_.get_tool(name);
  }
  boost::asio::awaitable<std::expected<std::string, ErrorObject>> call_tool(
      std::string name, std::optional<boost::json::object> arguments) const override {
    return inner_.call_tool(std::move(name), std::move(arguments));
  }
  int listed() const { return listed_.load(); }

 private:
  FakeHandler inner_;
  bool fixed_;
  mutable std::atomic<int> listed_{0};
};

}  // namespace mcp::testing
