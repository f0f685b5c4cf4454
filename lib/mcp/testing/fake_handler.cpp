/*
 * Provides a handler with a fixed set of tools for the transport tests. echo answers its arguments
 * as text, fail returns an internal error, throw and throw-int throw, and slow waits on a timer
 * before answering. Any other name is answered with an invalid-params error. The catalogue is
 * rebuilt for every listing and lookup. CountingHandler counts listings and passes each one to an
 * inner handler.
 */
#include "mcp/testing/fake_handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

#include "mcp/jsonrpc.hpp"

namespace mcp::testing {

namespace json = boost::json;

namespace {

// The wait slow uses when its arguments carry no integer "ms".
constexpr std::int64_t kDefaultSlowMs = 200;

// Wraps the text as one text content item with isError false and serializes the result.
std::string text_result(std::string text) {
  json::object item;
  item["type"] = "text";
  item["text"] = std::move(text);
  json::object result;
  result["content"] = json::array{std::move(item)};
  result["isError"] = false;
  return to_json(result);
}

std::vector<Tool> catalogue() {
  json::object empty_schema{{"type", "object"}};
  json::object slow_schema{{"type", "object"},
                           {"properties", json::object{{"ms", json::object{{"type", "integer"}}}}}};
  return {
      Tool{"echo", "Answer the arguments.", empty_schema, false},
      Tool{"fail", "", empty_schema, false},
      Tool{"slow", "Wait, then answer.", slow_schema, false},
      Tool{"tasked", "Runs as a task.", empty_schema, true},
      Tool{"throw", "Throw.", empty_schema, false},
      Tool{"throw-int", "Throw what is not an exception.", empty_schema, false},
  };
}

}  // namespace

ServerInfo FakeHandler::server_info() const {
  return ServerInfo{"fake", "1.0.0", json::object{{"tools", json::object()}},
                    "Fake tools for tests."};
}

std::vector<Tool> FakeHandler::list_tools() const { return catalogue(); }

std::optional<Tool> FakeHandler::get_tool(std::string_view name) const {
  // Each call builds a fresh catalogue, so the matching tool can be moved out of it.
  for (Tool& tool : catalogue()) {
    if (tool.name == name) return std::move(tool);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, ErrorObject>> FakeHandler::call_tool(
    std::string name, std::optional<json::object> arguments) const {
  if (name == "echo") {
    co_return text_result(arguments ? to_json(*arguments) : std::string("(none)"));
  }
  if (name == "fail") co_return std::unexpected(ErrorObject{kInternalError, "tool failed"});
  if (name == "throw") throw std::runtime_error("tool threw");
  if (name == "throw-int") throw 42;
  if (name == "slow") {
    std::int64_t ms = kDefaultSlowMs;
    if (arguments) {
      // A missing or non-integer ms keeps the default; {"ms":60000} waits a minute, which keeps
      // the drain test's calls suspended.
      if (const json::value* v = arguments->if_contains("ms"); v && v->is_int64()) {
        ms = v->get_int64();
      }
    }
    // The timer runs on the coroutine's own executor, so the wait suspends without blocking a
    // thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return text_result("slow done");
  }
  co_return std::unexpected(ErrorObject{kInvalidParams, "tool not found"});
}

std::vector<Tool> CountingHandler::list_tools() const {
  ++listed_;
  return inner_.list_tools();
}

}  // namespace mcp::testing
