// libFuzzer target for the Streamable HTTP service: the input is the raw bytes a client sends on
// one connection, with every "@SID@" replaced by the id of a live session (so requests with and
// without a session are both reached); seeds in fuzz/corpus/http, among them chunk extensions,
// trailers and header bytes that are not UTF-8. Beyond not crashing, everything the server writes
// back must parse as a sequence of whole HTTP responses, every JSON body in them (a whole
// application/json body, each event's data) must be UTF-8 and JSON, and the heap must not grow
// past what the limits allow while one connection is served.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <source_location>
#include <string>

#include "base/unicode.hpp"
#include "mcp/http_service.hpp"

#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define RAVELIN_HEAP_MEASURED 1
#endif

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// What the server wrote back on the connection being judged, shown when an invariant fails.
std::string g_judged;

// Names the invariant that failed: the crash report's stack has it inlined away.
void require(bool condition, std::source_location at = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "invariant failed at %s:%u\nthe server wrote:\n%s\n", at.file_name(),
               at.line(), g_judged.c_str());
  std::abort();
}

class EchoHandler final : public mcp::ServerHandler {
 public:
  mcp::ServerInfo server_info() const override { return {"fuzz", "1", {}, std::nullopt}; }
  std::vector<mcp::Tool> list_tools() const override {
    return {mcp::Tool{"echo", "echoes", boost::json::object{{"type", "object"}}}};
  }
  std::optional<mcp::Tool> get_tool(std::string_view name) const override {
    if (name != "echo") return std::nullopt;
    return list_tools().front();
  }
  asio::awaitable<std::expected<std::string, mcp::ErrorObject>> call_tool(
      std::string, std::optional<boost::json::object> arguments) const override {
    co_return mcp::to_json(boost::json::object{{"content", boost::json::array{}},
                                               {"isError", arguments.has_value()}});
  }
};

struct Fixture {
  Fixture() { restart(); }

  // A fresh endpoint (closing sessions is for good, as at shutdown) with one live session.
  void restart() {
    endpoint = std::make_unique<mcp::streamable::FdServer>(io.get_executor(), options());
    restarting = false;
    session = open_session();
    require(!restarting);  // an `initialize` answer does not leave its connection open
  }

  static mcp::streamable::Options options() {
    mcp::streamable::Options o;
    o.session_factory = [] { return std::make_shared<EchoHandler>(); };
    o.limits.header_timeout = std::chrono::milliseconds(50);
    o.limits.idle_timeout = std::chrono::milliseconds(50);
    o.limits.max_body_bytes = 4096;
    o.limits.max_header_bytes = 2048;
    o.limits.keep_alive = std::chrono::milliseconds(50);
    o.limits.replay_bytes = 16 * 1024;
    o.limits.max_sessions = 16;
    return o;
  }

  // What one connection may add to the heap while it is served: its header and body limits, the
  // replay budget of each session it may open, and room for the fixed cost of a connection, its
  // requests and their answers. Input that would be buffered past the limits (an endless chunk-size line, an endless
  // trailer section) crosses it.
  static constexpr std::size_t kHeapBound = 2048 + 4096 + 16 * (16 * 1024) + 1024 * 1024;

  // The heap in use now, when the sanitizer runtime can tell.
  static std::size_t heap_in_use() {
#ifdef RAVELIN_HEAP_MEASURED
    return __sanitizer_get_current_allocated_bytes();
#else
    return 0;
#endif
  }

  // Serves `input` on a fresh connection; what came back. The connection is served until the
  // loop has nothing ready to run: from there only an open event stream keeps it (the client's
  // side is shut after the input), so the sessions are closed, as shutdown does, and the
  // connection is served to its end (a new endpoint and session serve the next input). No
  // wall-clock budget: a slow build serves exactly what a fast one does, and a connection that
  // never ends is libFuzzer's time-out.
  std::string exchange(const std::string& input) {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0);
    std::string output;
    auto collect = [&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      }
    };
    bool done = false;
    const std::size_t heap_before = heap_in_use();
    std::size_t heap_peak = heap_before;
    asio::co_spawn(io, endpoint->serve_fd(fds[1]), [&done](std::exception_ptr e) {
      require(!e);
      done = true;
    });
    io.restart();
    // The input goes in as the server makes room for it, the output is read as it comes.
    std::size_t sent = 0;
    bool closed = false;
    while (!done) {
      if (sent < input.size()) {
        auto n = ::write(fds[0], input.data() + sent, input.size() - sent);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (sent == input.size()) ::shutdown(fds[0], SHUT_WR);
      } else if (sent == 0) {
        ::shutdown(fds[0], SHUT_WR);
      }
      // One poll can end with handlers the reactor just made ready still queued (Asio runs
      // them on the next), so only two empty polls in a row mean nothing is ready.
      const std::size_t ran = io.poll() + io.poll();
      heap_peak = std::max(heap_peak, heap_in_use());
      collect();
      if (ran > 0 || sent < input.size()) continue;
      if (!closed) {
        endpoint->close_sessions();
        closed = restarting = true;
      } else {
        io.run_one_for(std::chrono::milliseconds(10));  // timers of the shutdown path
        collect();
      }
    }
    collect();
    ::close(fds[0]);
    g_judged = output;
    // The output collected so far is the test's own; the server's share is the rest.
    require(heap_peak - heap_before <= kHeapBound + 2 * output.size());
    return output;
  }

  std::string open_session() {
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
    std::string answer = exchange(
        "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: application/json, text/event-stream\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    auto at = answer.find("Mcp-Session-Id: ");
    require(at != std::string::npos);
    return answer.substr(at + 16, 32);
  }

  asio::io_context io;
  std::unique_ptr<mcp::streamable::FdServer> endpoint;
  std::string session;
  bool restarting = false;  // the sessions were closed: the next input needs a new endpoint
};

// UTF-8 that parses as JSON.
void check_json(std::string_view text) {
  require(base::unicode::is_valid_utf8(text));
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  require(!ec);
}

// The JSON a response carries: the whole body of an application/json one, each event's data in
// an event stream.
void check_json_bodies(const bhttp::response<bhttp::string_body>& response) {
  const auto type = response[bhttp::field::content_type];
  std::string_view body = response.body();
  if (type.starts_with("application/json")) return check_json(body);
  if (!type.starts_with("text/event-stream")) return;
  while (!body.empty()) {
    const auto end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    if (line.starts_with("data: ") && line.size() > 6) check_json(line.substr(6));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
}

// Every byte belongs to a whole response.
void check_responses(const std::string& output) {
  std::string_view rest = output;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      auto n = parser.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
      require(!ec || ec == bhttp::error::need_more);
      used += n;
      if (used == rest.size() && !parser.is_done()) {
        parser.put_eof(ec);  // a body that runs to the end of the connection
        require(!ec);
        break;
      }
      if (n == 0) break;
    }
    require(parser.is_done());
    check_json_bodies(parser.get());
    rest.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (fixture.restarting) fixture.restart();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (auto at = input.find("@SID@"); at != std::string::npos; at = input.find("@SID@", at)) {
    input.replace(at, 5, fixture.session);
    at += fixture.session.size();
  }
  check_responses(fixture.exchange(input));
  return 0;
}
