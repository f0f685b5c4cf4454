// MCP over Streamable HTTP end to end: the built `ravelin serve` with the HTTP transport against a
// fake Forgejo on loopback (a child process), driven by this program's own load generator (one
// thread, Asio, one kept-alive connection per session or client), beside baselines measured in
// the same run against the same fake Forgejo:
//   - the references: the same four tools on the official MCP TypeScript SDK over Streamable
//     HTTP (bench/http_reference.mjs): SDK 1.x with sessions for the 2025-11-25 era, SDK 2.x's
//     stateless handler for the 2026-07-28 era;
//   - the floor: curl fetching the get_issue resource from the fake Forgejo on a new connection
//     each time, one at a time or 64 at a time.
// Figures:
//   1. tools/list and tools/call get_issue (no delay; keys.json holds an application login for
//      the fake Forgejo, as a user's would) calls/s at 1 and 64 concurrent sessions
//      (legacy) or clients (modern), p50/p99 latency, server CPU and load generator CPU per call.
//      Rounds alternate between the sides; each figure is the median of its rounds.
//   2. 500 concurrent get_issue calls, one per session, while the fake Forgejo delays each
//      answer by 1 s: wall time, peak threads (sampled), peak resident memory (VmHWM).
//   3. 1,000 idle sessions, then one open GET stream on each: resident memory added per session
//      and per stream.
// A verdict per target, met or missed.
//
// Usage: http_bench RAVELIN_EXECUTABLE [ROUND_MS [PHASES]]
//   ROUND_MS: length of one measuring round (default 400); PHASES: which of 1, 2, 3 to run
//   (default all), e.g. "2" to profile the slow calls alone.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "forge_serve_process.hpp"
#include "http_probe.hpp"
#include "support/process_figures.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bench_support::cpu_seconds;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr int kRounds = 7;
constexpr int kDefaultRoundMs = 400;
constexpr int kMany = 64;             // concurrent sessions (clients) of the "64" rows
constexpr int kFloorCalls = 1000;     // curl transfers per floor round
constexpr int kSlowCalls = 500;       // concurrent calls against the slow Forgejo
constexpr auto kSlowDelay = std::chrono::seconds(1);
constexpr int kIdleSessions = 1000;   // sessions (and then GET streams) of the memory figures
constexpr auto kSettle = std::chrono::milliseconds(300);  // before reading resident memory
constexpr std::string_view kToken = "bench-token-0123456789abcdef";
constexpr std::string_view kIssuePath = "/api/v1/repos/octo/hello-world/issues/7";
constexpr std::string_view kModernVersion = "2026-07-28";
constexpr std::string_view kLegacyVersion = "2025-11-25";

// The targets.
constexpr double kListVsReference = 8;     // tools/list at 64 sessions, times the reference
constexpr double kIssueVsReference = 4;    // get_issue at 64 sessions, times the reference
constexpr double kOneIssueVsReference = 2.5;  // get_issue at one session, times the reference
// get_issue at 64 sessions, times curl on a new connection each time. At one session there is no
// such target: each call reads keys.json afresh on the blocking pool, a hand-off the floor lacks.
constexpr double kIssueVsFloor = 0.8;
constexpr double kSlowWallSeconds = 1.3;   // 500 calls against the slow Forgejo
constexpr double kSlowRssMiB = 64;
constexpr long kExtraThreads = 8;          // over the processor count
constexpr double kSessionKiB = 20;         // resident memory per idle session
constexpr double kStreamKiB = 32;          // per open GET stream
constexpr double kModernVsLegacy = 1;      // modern calls/s at least the legacy ones
constexpr double kModernListVsReference = 8;

const char* verdict(bool met) { return met ? "met" : "missed"; }

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// ---- the load generator -----------------------------------------------------------------------

// What a call sends: the method, the tool's name (tools/call) and the arguments' JSON.
struct CallKind {
  std::string method;
  std::string tool;
  std::string arguments;
};

const CallKind kToolsList{"tools/list", "", ""};
const CallKind kGetIssue{"tools/call", "get_issue",
                         R"({"owner":"octo","repo":"hello-world","index":7})"};

// One kept-alive connection to a server, with the session it speaks for (legacy) or none
// (modern: every request carries its version and capabilities).
class Client {
 public:
  Client(asio::io_context& io, std::uint16_t port, bool modern)
      : socket_(io), port_(port), modern_(modern) {}

  struct Reply {
    unsigned status = 0;  // 0: no answer (the connection failed)
    std::string body;
    std::string session;
  };

  asio::awaitable<bool> connect() {
    error_code_.clear();
    socket_.close(error_code_);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
    auto [ec] = co_await socket_.async_connect(endpoint, kNoThrow);
    if (ec) co_return false;
    socket_.set_option(tcp::no_delay(true), error_code_);
    buffer_.clear();
    co_return true;
  }

  // initialize and notifications/initialized: the connection now speaks for a new session.
  asio::awaitable<bool> open_session() {
    const std::string init = body_of(
        "initialize", R"({"protocolVersion":")" + std::string(kLegacyVersion) +
                          R"(","capabilities":{},"clientInfo":{"name":"http_bench","version":"1"}})");
    Reply reply;
    co_await post(init, "initialize", "", reply);
    if (reply.status != 200 || reply.session.empty()) co_return false;
    session_ = reply.session;
    const std::string initialized =
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
    co_await post(initialized, "notifications/initialized", "", reply);
    co_return reply.status == 202;
  }

  // One call; true when it was answered with a result that is not a tool error.
  asio::awaitable<bool> call(const CallKind& kind) {
    std::string params;
    if (!kind.tool.empty()) {
      params = R"("name":")" + kind.tool + R"(","arguments":)" + kind.arguments;
    }
    if (modern_) {
      params += std::string(params.empty() ? "" : ",") +
                R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" +
                std::string(kModernVersion) +
                R"(","io.modelcontextprotocol/clientCapabilities":{}})";
    }
    const std::string body = body_of(kind.method, "{" + params + "}");
    Reply reply;
    co_await post(body, kind.method, kind.tool, reply);
    co_return reply.status == 200 && reply.body.find(R"("result")") != std::string::npos &&
        reply.body.find(R"("isError":true)") == std::string::npos;
  }

  // GET: opens the session's stream for server-initiated messages and reads its header only;
  // the stream stays open until the connection closes.
  asio::awaitable<bool> open_stream() {
    std::string request = "GET /mcp HTTP/1.1\r\n" + common_headers("text/event-stream") + "\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(request), kNoThrow);
    if (ec) co_return false;
    bhttp::response_parser<bhttp::empty_body> parser;
    auto [read_ec, read_n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kNoThrow);
    co_return !read_ec && parser.get().result_int() == 200;
  }

  void close() { socket_.close(error_code_); }
  // Hands the session over (this connection then speaks for none) or takes one.
  std::string take_session() { return std::exchange(session_, {}); }
  void use_session(std::string id) { session_ = std::move(id); }

 private:
  std::int64_t next_id_ = 1;

  std::string body_of(std::string_view method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id_++) + R"(,"method":")" +
           std::string(method) + R"(","params":)" + params + "}";
  }

  std::string common_headers(std::string_view accept) const {
    std::string text = "Host: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nAuthorization: Bearer " + std::string(kToken) +
                       "\r\nAccept: " + std::string(accept) + "\r\n";
    if (!session_.empty()) {
      text += "Mcp-Session-Id: " + session_ + "\r\nMCP-Protocol-Version: " +
              std::string(kLegacyVersion) + "\r\n";
    }
    return text;
  }

  // POSTs `body`; a connection the server closed while idle is opened again once.
  asio::awaitable<void> post(const std::string& body, std::string_view method,
                             std::string_view name, Reply& reply) {
    std::string request = "POST /mcp HTTP/1.1\r\n" +
                          common_headers("application/json, text/event-stream") +
                          "Content-Type: application/json\r\n";
    if (modern_) {
      request += "MCP-Protocol-Version: " + std::string(kModernVersion) + "\r\nMcp-Method: " +
                 std::string(method) + "\r\n";
      if (!name.empty()) request += "Mcp-Name: " + std::string(name) + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0 && !co_await connect()) break;
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(request), kNoThrow);
      if (ec) continue;
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [read_ec, read_n] = co_await bhttp::async_read(socket_, buffer_, parser, kNoThrow);
      if (read_ec) continue;
      auto& response = parser.get();
      reply.status = response.result_int();
      reply.body = std::move(response.body());
      if (auto it = response.find("Mcp-Session-Id"); it != response.end()) {
        reply.session = std::string(it->value());
      }
      co_return;
    }
    reply.status = 0;
  }

  tcp::socket socket_;
  std::uint16_t port_;
  bool modern_;
  std::string session_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code error_code_;
};

// Runs `work` to completion on a fresh io_context turn.
void run_all(asio::io_context& io, std::vector<std::function<asio::awaitable<void>()>> work) {
  for (auto& w : work) asio::co_spawn(io, w(), asio::detached);
  io.restart();
  io.run();
}

// A server under test with its clients; the first `kMany` clients carry the throughput rows.
struct Side {
  std::string name;
  int pid;
  std::uint16_t port;
  bool modern;
  std::vector<std::unique_ptr<Client>> clients;
};

// Connects `count` clients (and opens a session on each, legacy); false when one failed.
bool add_clients(asio::io_context& io, Side& side, int count) {
  const std::size_t first = side.clients.size();
  for (int i = 0; i < count; ++i) {
    side.clients.push_back(std::make_unique<Client>(io, side.port, side.modern));
  }
  int failed = 0;
  std::vector<std::function<asio::awaitable<void>()>> work;
  for (std::size_t i = first; i < side.clients.size(); ++i) {
    Client* client = side.clients[i].get();
    const bool modern = side.modern;
    work.push_back([client, modern, &failed]() -> asio::awaitable<void> {
      bool ok = co_await client->connect();
      if (ok && !modern) ok = co_await client->open_session();
      if (!ok) ++failed;
    });
  }
  run_all(io, std::move(work));
  return failed == 0;
}

struct Round {
  double per_second = -1;
  double p50_ms = 0;
  double p99_ms = 0;
  double server_us_per_call = 0;
  double client_us_per_call = 0;
  int failures = 0;
};

// `sessions` clients each calling one call after another for `length`.
Round measure(asio::io_context& io, Side& side, const CallKind& kind, int sessions,
              std::chrono::milliseconds length) {
  std::vector<double> latencies;
  int failures = 0;
  const double server_before = cpu_seconds(side.pid);
  const double client_before = own_cpu_seconds();
  const auto start = Clock::now();
  const auto until = start + length;
  std::vector<std::function<asio::awaitable<void>()>> work;
  for (int i = 0; i < sessions; ++i) {
    Client* client = side.clients[i].get();
    work.push_back([client, &kind, until, &latencies, &failures]() -> asio::awaitable<void> {
      while (Clock::now() < until) {
        const auto sent = Clock::now();
        const bool ok = co_await client->call(kind);
        if (!ok) {
          ++failures;
          co_return;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  run_all(io, std::move(work));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Round round;
  round.failures = failures;
  if (latencies.empty() || failures > 0) return round;
  std::ranges::sort(latencies);
  const double calls = static_cast<double>(latencies.size());
  round.per_second = calls / seconds;
  round.p50_ms = latencies[latencies.size() / 2];
  round.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  round.server_us_per_call = (cpu_seconds(side.pid) - server_before) * 1e6 / calls;
  round.client_us_per_call = (own_cpu_seconds() - client_before) * 1e6 / calls;
  return round;
}

// The median of each figure over the rounds (a failed round makes the whole figure failed).
Round median(std::vector<Round> rounds) {
  Round out;
  for (const auto& r : rounds) {
    if (r.per_second < 0) return r;
  }
  auto middle = [&rounds](double Round::*member) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*member);
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  out.per_second = middle(&Round::per_second);
  out.p50_ms = middle(&Round::p50_ms);
  out.p99_ms = middle(&Round::p99_ms);
  out.server_us_per_call = middle(&Round::server_us_per_call);
  out.client_us_per_call = middle(&Round::client_us_per_call);
  return out;
}

// ---- the processes ----------------------------------------------------------------------------

std::string source_file(std::string_view relative) {
  return std::string(RAVELIN_SOURCE_DIR) + "/" + std::string(relative);
}

// The reference of one era on a free port, started and ready; null when it did not start.
std::unique_ptr<forge_test::ServeProcess> start_reference(const forge_test::TempDir& home,
                                                          std::string_view era,
                                                          std::uint16_t port,
                                                          forge_test::ServeProcess::Environment env) {
  // The process helper passes "serve"; node gets its script through a launcher.
  const std::string launcher = (home.path() / ("reference-" + std::string(era) + ".sh")).string();
  std::ofstream(launcher) << "#!/bin/sh\nexec node " << source_file("bench/http_reference.mjs")
                          << "\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  env["REFERENCE_ERA"] = std::string(era);
  env["REFERENCE_PORT"] = std::to_string(port);
  auto process = std::make_unique<forge_test::ServeProcess>(launcher, env);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (process->stderr_text().find("reference listening") != std::string::npos) return process;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the %.*s reference did not start:\n%s\n", static_cast<int>(era.size()),
               era.data(), process->stderr_text().c_str());
  return nullptr;
}

// At the default log level, as users run it.
forge_test::ServeProcess::Environment ravelin_environment(const forge_test::TempDir& home,
                                                          std::uint16_t forge_port) {
  return {{"HOME", home.path().string()},
          {"FORGEJO_HOST", "http://127.0.0.1:" + std::to_string(forge_port)},
          {"MCP_HTTP_TOKEN", std::string(kToken)}};
}

// keys.json with an application login for the fake Forgejo at `forge_port`, as a user's would
// hold: every call takes the credential path, and none writes the missing-file notice.
void write_login(const forge_test::TempDir& home, std::uint16_t forge_port) {
  const std::string host_key = "127.0.0.1:" + std::to_string(forge_port);
  std::filesystem::create_directories(home.path() / ".local/share/tackle");
  std::ofstream(home.path() / ".local/share/tackle/keys.json")
      << R"({"hosts": {")" << host_key
      << R"(": {"type": "Application", "name": "bench", "token": "app-token"}}})";
}

// SIGTERM, then the exit status.
int stop(forge_test::ServeProcess& process) {
  ::kill(process.pid(), SIGTERM);
  return process.finish();
}

long status_of(int pid, const char* field) {
  return bench_support::status_field_of(std::to_string(pid), field);
}

// The tools/list result's `tools` of a running server, as JSON text; empty on failure.
std::string listed_tools(std::uint16_t port) {
  http_test::Call call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  call.headers = {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json",
                  "Accept: application/json, text/event-stream"};
  call.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
              std::string(kLegacyVersion) + R"(","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})";
  auto init = http_test::perform(call);
  auto session = init.header("Mcp-Session-Id");
  if (!session) return {};
  call.headers.push_back("Mcp-Session-Id: " + *session);
  call.headers.push_back("MCP-Protocol-Version: " + std::string(kLegacyVersion));
  call.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})";
  auto listed = http_test::perform(call);
  auto events = http_test::event_data(listed.body);
  if (events.empty()) return {};
  boost::system::error_code ec;
  auto answer = boost::json::parse(events.back(), ec);
  if (ec || !answer.is_object()) return {};
  const auto* tools = answer.as_object().if_contains("result");
  if (!tools || !tools->is_object() || !tools->as_object().if_contains("tools")) return {};
  return boost::json::serialize(tools->as_object().at("tools"));
}

struct Row {
  std::string label;
  const CallKind* kind;
  int sessions;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELIN_EXECUTABLE [ROUND_MS [PHASES]]\n", argv[0]);
    return 2;
  }
  const std::string executable = argv[1];
  const std::chrono::milliseconds round_length(argc > 2 ? std::atoi(argv[2]) : kDefaultRoundMs);
  const std::string phases = argc > 3 ? argv[3] : "123";
  auto runs = [&phases](char phase) { return phases.find(phase) != std::string::npos; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is taken
  // A reader that goes away (`| head`) must not kill the run before it stops its servers.
  std::signal(SIGPIPE, SIG_IGN);
  bench_support::raise_descriptor_limit();
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);

  // The fake Forgejos fork before any thread starts.
  const std::string issue =
      forge_test::read_file(std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge" / "issue.json");
  bench_support::ChildServer fast_forge =
      bench_support::start_child_server(test_support::FakeResponse::json(200, issue));
  auto slow_answer = test_support::FakeResponse::json(200, issue);
  slow_answer.delay = kSlowDelay;
  bench_support::ChildServer slow_forge = bench_support::start_child_server(slow_answer);

  forge_test::TempDir home;
  asio::io_context io;
  bool measured = true;
  bool all_met = true;

  std::printf(
      "MCP over Streamable HTTP, %d interleaved rounds of %lld ms per figure, medians (ratios: "
      "median of the rounds' ratios); fake Forgejo on "
      "loopback; %ld processors shared with other developers' builds (load average %s)\n",
      kRounds, static_cast<long long>(round_length.count()), processors,
      [] {
        std::ifstream in("/proc/loadavg");
        std::string one;
        in >> one;
        return one;
      }().c_str());

  // ---- 1. throughput -----------------------------------------------------------------------
  if (runs('1')) {
    write_login(home, fast_forge.port);
    auto env = ravelin_environment(home, fast_forge.port);
    http_test::HttpServe ravelin(executable, env);
    const std::string tools = listed_tools(ravelin.port());
    if (tools.empty()) {
      std::fprintf(stderr, "ravelin's tools/list failed\n");
      return 1;
    }
    const std::string tools_file = (home.path() / "tools.json").string();
    std::ofstream(tools_file) << tools;
    env["REFERENCE_TOOLS"] = tools_file;
    const std::uint16_t legacy_port = forge_test::closed_port();
    const std::uint16_t modern_port = forge_test::closed_port();
    auto legacy_ref = start_reference(home, "legacy", legacy_port, env);
    auto modern_ref = start_reference(home, "modern", modern_port, env);
    if (!legacy_ref || !modern_ref) return 1;

    std::vector<Side> sides;
    sides.push_back({"ravelin", ravelin.process().pid(), ravelin.port(), false, {}});
    sides.push_back({"reference sdk1", legacy_ref->pid(), legacy_port, false, {}});
    sides.push_back({"ravelin", ravelin.process().pid(), ravelin.port(), true, {}});
    sides.push_back({"reference sdk2", modern_ref->pid(), modern_port, true, {}});
    for (auto& side : sides) {
      if (!add_clients(io, side, kMany)) {
        std::fprintf(stderr, "%s (%s): connecting %d clients failed\n", side.name.c_str(),
                     side.modern ? "modern" : "legacy", kMany);
        return 1;
      }
    }
    // Whether this build serves the modern era at all: one call decides.
    bool modern_served = false;
    {
      std::vector<std::function<asio::awaitable<void>()>> probe;
      Client* client = sides[2].clients[0].get();
      probe.push_back([client, &modern_served]() -> asio::awaitable<void> {
        modern_served = co_await client->call(kToolsList);
      });
      run_all(io, std::move(probe));
    }
    const std::vector<Row> rows = {{"tools/list", &kToolsList, 1},
                                   {"tools/list", &kToolsList, kMany},
                                   {"get_issue", &kGetIssue, 1},
                                   {"get_issue", &kGetIssue, kMany}};
    const int side_count = modern_served ? 4 : 2;
    // Warm every path (lazy binding, the reference's JIT) before measuring.
    for (int s = 0; s < side_count; ++s) {
      for (const auto& row : rows) measure(io, sides[s], *row.kind, row.sessions, round_length / 4);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(fast_forge.port) +
                            std::string(kIssuePath);
    const std::string config = (home.path() / "curl.cfg").string();
    const std::vector<std::string> new_connection = {"-H", "Connection: close"};
    bench_support::curl_rate(url, 50, 1, config, new_connection);

    std::vector<Round> rounds[4][4];  // [side][row]
    std::vector<bench_support::Rate> floor_rounds[2];
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int s = 0; s < side_count; ++s) {
          rounds[s][r].push_back(measure(io, sides[s], *rows[r].kind, rows[r].sessions,
                                         round_length));
        }
      }
      for (int f = 0; f < 2; ++f) {
        floor_rounds[f].push_back(
            bench_support::curl_rate(url, kFloorCalls, f == 0 ? 1 : kMany, config, new_connection));
      }
    }
    Round results[4][4];
    for (int s = 0; s < side_count; ++s) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        results[s][r] = median(rounds[s][r]);
        measured = measured && results[s][r].per_second > 0;
      }
    }
    double floor[2];
    for (int f = 0; f < 2; ++f) {
      auto sorted = floor_rounds[f];  // kept in round order for the ratios
      std::ranges::sort(sorted, {}, &bench_support::Rate::per_second);
      floor[f] = sorted[kRounds / 2].per_second;
      measured = measured && floor[f] > 0;
    }

    std::printf("%-14s %-7s %-10s %8s %10s %8s %8s %11s %11s\n", "server", "era", "call",
                "sessions", "calls/s", "p50 ms", "p99 ms", "server us", "loadgen us");
    for (int s = 0; s < side_count; ++s) {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const Round& x = results[s][r];
        std::printf("%-14s %-7s %-10s %8d %10.0f %8.3f %8.3f %11.1f %11.1f\n",
                    sides[s].name.c_str(), sides[s].modern ? "modern" : "legacy",
                    rows[r].label.c_str(), rows[r].sessions, x.per_second, x.p50_ms, x.p99_ms,
                    x.server_us_per_call, x.client_us_per_call);
      }
    }
    std::printf("%-14s %-7s %-10s %8d %10.0f   (curl, a new connection per fetch)\n", "floor", "",
                "GET issue", 1, floor[0]);
    std::printf("%-14s %-7s %-10s %8d %10.0f\n", "floor", "", "GET issue", kMany, floor[1]);
    std::printf("(server us: server CPU per call; loadgen us: this program's CPU per call; "
                "ravelin's calls use an application login from keys.json)\n");

    // A ratio is the median of the rounds' own ratios: the two sides of a round ran one right
    // after the other, so a slow spell of the shared machine weighs on both.
    auto median_of = [](std::vector<double> values) {
      std::ranges::sort(values);
      return values[values.size() / 2];
    };
    auto ratio = [&](int s, int r, int base) {
      std::vector<double> each;
      for (int k = 0; k < kRounds; ++k) {
        each.push_back(rounds[s][r][k].per_second / rounds[base][r][k].per_second);
      }
      return median_of(each);
    };
    auto floor_ratio = [&](int r, int f) {
      std::vector<double> each;
      for (int k = 0; k < kRounds; ++k) {
        each.push_back(rounds[0][r][k].per_second / floor_rounds[f][k].per_second);
      }
      return median_of(each);
    };
    // Legacy targets.
    {
      const double list = ratio(0, 1, 1);
      const bool met = list >= kListVsReference;
      all_met = all_met && met;
      std::printf("verdict legacy tools/list at %d sessions: %.2fx the reference (>= %.0fx): %s\n",
                  kMany, list, kListVsReference, verdict(met));
      std::printf("legacy tools/list at 1 session: %.2fx the reference (no target)\n",
                  ratio(0, 0, 1));
      for (int r = 2; r < 4; ++r) {
        const int f = r - 2;
        const bool one = rows[r].sessions == 1;
        const double vs_ref = ratio(0, r, 1);
        const double vs_floor = floor_ratio(r, f);
        const double ref_target = one ? kOneIssueVsReference : kIssueVsReference;
        const bool ref_met = vs_ref >= ref_target;
        const bool floor_met = one || vs_floor >= kIssueVsFloor;
        all_met = all_met && ref_met && floor_met;
        std::printf("verdict legacy get_issue at %d session(s): %.2fx the reference (>= %.1fx): "
                    "%s; %.2fx the new-connection floor",
                    rows[r].sessions, vs_ref, ref_target, verdict(ref_met), vs_floor);
        if (one) {
          std::printf(" (no target)\n");
        } else {
          std::printf(" (>= %.1fx): %s\n", kIssueVsFloor, verdict(floor_met));
        }
      }
    }
    if (!modern_served) {
      std::printf("modern (2026-07-28) figures: not measured, this build does not serve the "
                  "modern era over HTTP\n");
    } else {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const double vs_legacy = ratio(2, r, 0);
        const double vs_ref = ratio(2, r, 3);
        const bool legacy_met = vs_legacy >= kModernVsLegacy;
        const bool is_list = rows[r].kind == &kToolsList;
        const bool ref_met = !is_list || vs_ref >= kModernListVsReference;
        all_met = all_met && legacy_met && ref_met;
        std::printf("verdict modern %s at %d client(s): %.2fx the legacy path (>= %.0fx): %s; "
                    "%.2fx the sdk2 reference",
                    rows[r].label.c_str(), rows[r].sessions, vs_legacy, kModernVsLegacy,
                    verdict(legacy_met), vs_ref);
        if (is_list) {
          std::printf(" (>= %.0fx): %s\n", kModernListVsReference, verdict(ref_met));
        } else {
          std::printf(" (no target)\n");
        }
      }
    }
    for (auto& side : sides) {
      for (auto& client : side.clients) client->close();
    }
    legacy_ref->finish();
    modern_ref->finish();
    if (stop(ravelin.process()) != 0) {
      std::fprintf(stderr, "ravelin did not exit cleanly\n");
      measured = false;
    }
  }

  // ---- 2. 500 concurrent calls against the slow Forgejo ------------------------------------
  if (runs('2')) {
    forge_test::TempDir slow_home;
    write_login(slow_home, slow_forge.port);
    http_test::HttpServe ravelin(executable, ravelin_environment(slow_home, slow_forge.port));
    Side side{"ravelin", ravelin.process().pid(), ravelin.port(), false, {}};
    if (!add_clients(io, side, kSlowCalls)) {
      std::fprintf(stderr, "opening %d sessions failed\n", kSlowCalls);
      return 1;
    }
    auto timed = [&](int calls) {
      bench_support::ThreadSampler sampler(side.pid);
      const double server_before = cpu_seconds(side.pid);
      const double client_before = own_cpu_seconds();
      int failures = 0;
      std::vector<std::function<asio::awaitable<void>()>> work;
      for (int i = 0; i < calls; ++i) {
        Client* client = side.clients[i].get();
        work.push_back([client, &failures]() -> asio::awaitable<void> {
          if (!co_await client->call(kGetIssue)) ++failures;
        });
      }
      const auto start = Clock::now();
      run_all(io, std::move(work));
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      return std::tuple{seconds, sampler.finish(), failures, cpu_seconds(side.pid) - server_before,
                        own_cpu_seconds() - client_before};
    };
    const auto [one_seconds, one_threads, one_failures, one_cpu, one_client] = timed(1);
    const auto [seconds, threads, failures, cpu, client_cpu] = timed(kSlowCalls);
    const double peak_mib = status_of(side.pid, "VmHWM") / 1024.0;
    measured = measured && one_failures == 0 && failures == 0;
    std::printf("get_issue while the fake Forgejo delays each answer %lld ms, one session per "
                "call, an application login\n",
                static_cast<long long>(std::chrono::milliseconds(kSlowDelay).count()));
    std::printf("baseline: one call          %7.3f s  peak threads %3ld  failures %d\n",
                one_seconds, one_threads, one_failures);
    std::printf("%d concurrent calls       %7.3f s  %5.2fx baseline  peak threads %3ld  peak RSS "
                "%6.1f MiB (whole run)  failures %d\n",
                kSlowCalls, seconds, seconds / one_seconds, threads, peak_mib, failures);
    std::printf("CPU of the %d calls: server %.3f s, load generator %.3f s (one call: %.3f s, %.3f "
                "s)\n",
                kSlowCalls, cpu, client_cpu, one_cpu, one_client);
    const bool wall_met = seconds <= kSlowWallSeconds;
    const bool rss_met = peak_mib <= kSlowRssMiB;
    const bool threads_met = threads <= processors + kExtraThreads;
    all_met = all_met && wall_met && rss_met && threads_met;
    std::printf("verdict %d slow calls: wall <= %.1f s: %s; peak RSS <= %.0f MiB: %s; peak "
                "threads <= %ld: %s\n",
                kSlowCalls, kSlowWallSeconds, verdict(wall_met), kSlowRssMiB, verdict(rss_met),
                processors + kExtraThreads, verdict(threads_met));
    for (auto& client : side.clients) client->close();
    if (stop(ravelin.process()) != 0) measured = false;
  }

  // ---- 3. memory per idle session and per open GET stream ----------------------------------
  if (runs('3')) {
    http_test::HttpServe ravelin(executable, ravelin_environment(home, fast_forge.port));
    const int pid = ravelin.process().pid();
    // Warm: a few sessions and calls page in the code and the allocator's first arenas.
    Side warm{"ravelin", pid, ravelin.port(), false, {}};
    if (!add_clients(io, warm, 16)) return 1;
    measure(io, warm, kToolsList, 16, std::chrono::milliseconds(100));
    for (auto& client : warm.clients) client->close();
    std::this_thread::sleep_for(kSettle);
    const long before = status_of(pid, "VmRSS");

    // The sessions are opened over a few connections, which are closed again: idle sessions
    // hold no connection, and a stream's figure is not flattered by memory freed here.
    constexpr int kOpeners = 16;
    Side openers{"ravelin", pid, ravelin.port(), false, {}};
    bool ok = add_clients(io, openers, kOpeners);
    std::vector<std::string> ids;
    {
      std::vector<std::function<asio::awaitable<void>()>> work;
      for (int i = 0; i < kOpeners; ++i) {
        Client* c = openers.clients[i].get();
        const int count = kIdleSessions / kOpeners + (i < kIdleSessions % kOpeners ? 1 : 0);
        work.push_back([c, count, &ids, &ok]() -> asio::awaitable<void> {
          ids.push_back(c->take_session());  // the one add_clients opened
          for (int n = 1; n < count; ++n) {
            if (!co_await c->open_session()) {
              ok = false;
              co_return;
            }
            ids.push_back(c->take_session());
          }
        });
      }
      run_all(io, std::move(work));
    }
    for (auto& client : openers.clients) client->close();
    std::this_thread::sleep_for(kSettle);
    const long with_sessions = status_of(pid, "VmRSS");

    int stream_failures = 0;
    std::vector<std::unique_ptr<Client>> listeners;
    std::vector<std::function<asio::awaitable<void>()>> work;
    for (auto& id : ids) {
      listeners.push_back(std::make_unique<Client>(io, ravelin.port(), false));
      Client* c = listeners.back().get();
      c->use_session(id);
      work.push_back([c, &stream_failures]() -> asio::awaitable<void> {
        if (!co_await c->connect() || !co_await c->open_stream()) ++stream_failures;
      });
    }
    run_all(io, std::move(work));
    std::this_thread::sleep_for(kSettle);
    const long with_streams = status_of(pid, "VmRSS");
    ok = ok && stream_failures == 0 && ids.size() == static_cast<std::size_t>(kIdleSessions);
    measured = measured && ok;
    const double per_session = static_cast<double>(with_sessions - before) / kIdleSessions;
    const double per_stream = static_cast<double>(with_streams - with_sessions) / kIdleSessions;
    std::printf("resident memory: %.1f MiB before, %.1f MiB with %d idle sessions, %.1f MiB with "
                "a GET stream open on each (failures %d)\n",
                before / 1024.0, with_sessions / 1024.0, kIdleSessions, with_streams / 1024.0,
                stream_failures);
    const bool session_met = per_session <= kSessionKiB;
    const bool stream_met = per_stream <= kStreamKiB;
    all_met = all_met && session_met && stream_met;
    std::printf("verdict memory: %.1f KiB per idle session (<= %.0f): %s; %.1f KiB per open GET "
                "stream (<= %.0f): %s\n",
                per_session, kSessionKiB, verdict(session_met), per_stream, kStreamKiB,
                verdict(stream_met));
    for (auto& client : listeners) client->close();
    if (stop(ravelin.process()) != 0) measured = false;
  }

  std::printf("overall: %s (figures from a machine shared with other builds; rerun when quiet)\n",
              all_met ? "every target met" : "some target missed");
  // The slow one first: forked after the fast one, it holds a copy of the fast one's stop pipe.
  const bool slow_stopped = bench_support::stop_server(slow_forge);
  const bool stopped = bench_support::stop_server(fast_forge) && slow_stopped;
  return measured && stopped ? 0 : 1;
}
