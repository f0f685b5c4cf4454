// Soak: several rounds of mixed load on one `ravelin serve` over HTTP, with its resting resident
// memory and open descriptors read before the first round and after each. Each round, at once:
//   - wrk making stateless (2026-07-28) tools/list and get_issue calls on kept-alive connections;
//   - legacy sessions opened one after another (initialize, initialized, a get_issue call), half
//     of them ended with DELETE, half abandoned;
//   - requests cut mid-way: the connection closed after half the header, after half the body,
//     and right after a whole get_issue request, before its answer.
// The fake Forgejo is nginx serving the issue as a static file.
// Target: from the first round's rest on, no growth from one rest to the next beyond 1 MiB of
// resident memory, nor beyond a handful of descriptors once the connections ravelin keeps to
// the forge are taken out (abandoned sessions stay live, up to the session cap; their count is
// printed beside).
//
// Usage: soak_bench RAVELIN_EXECUTABLE [ROUND_SECONDS [ROUNDS]]   (defaults 8 and 4)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "forge_serve_process.hpp"
#include "http_probe.hpp"
#include "support/nginx.hpp"
#include "support/process_figures.hpp"
#include "support/wrk.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRoundSeconds = 8;
constexpr int kDefaultRounds = 4;
constexpr int kStatelessConnections = 16;
constexpr long kGrowthKiB = 1024;         // resting memory growth per round, at most
constexpr long kGrowthDescriptors = 4;    // beyond the kept forge connections, at most
// A rest: the descriptor count read every kRestPoll until it holds still twice, within kRestMax.
constexpr auto kRestPoll = std::chrono::milliseconds(250);
constexpr auto kRestMax = std::chrono::seconds(10);
constexpr std::string_view kToken = "bench-token-0123456789abcdef";
constexpr std::string_view kIssuePath = "/api/v1/repos/octo/hello-world/issues/7";
constexpr std::string_view kModernVersion = "2026-07-28";
constexpr std::string_view kLegacyVersion = "2025-11-25";

const char* verdict(bool met) { return met ? "met" : "missed"; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

const std::string kMeta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" +
                          std::string(kModernVersion) +
                          R"(","io.modelcontextprotocol/clientCapabilities":{}})";
const std::string kIssueParams =
    R"("name":"get_issue","arguments":{"owner":"octo","repo":"hello-world","index":7})";

std::string headers_text(std::uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         std::string(kToken) +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
}

// A stateless get_issue request as bytes on the wire.
std::string raw_issue_request(std::uint16_t port) {
  const std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{)" +
                           kIssueParams + "," + kMeta + "}}";
  return "POST /mcp HTTP/1.1\r\n" + headers_text(port) + "MCP-Protocol-Version: " +
         std::string(kModernVersion) + "\r\nMcp-Method: tools/call\r\nMcp-Name: get_issue\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Connects, sends `bytes`, closes without reading; false when the connection failed.
bool send_and_cut(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ok = ok && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

http_test::Call mcp_call(std::uint16_t port, std::string body) {
  http_test::Call call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  call.headers = {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json",
                  "Accept: application/json, text/event-stream"};
  call.body = std::move(body);
  return call;
}

bool is_result(const http_test::Reply& reply) {
  return reply.status == 200 && reply.body.find(R"("result")") != std::string::npos &&
         reply.body.find(R"("isError":true)") == std::string::npos;
}

// One legacy session: opened, one get_issue call, then ended with DELETE when `end` says so.
bool session_life(std::uint16_t port, bool end) {
  auto call = mcp_call(port, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                             R"("protocolVersion":")" + std::string(kLegacyVersion) +
                             R"(","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}})");
  const auto init = http_test::perform(call);
  const auto id = init.header("Mcp-Session-Id");
  if (init.status != 200 || !id) return false;
  call.headers.push_back("Mcp-Session-Id: " + *id);
  call.headers.push_back("MCP-Protocol-Version: " + std::string(kLegacyVersion));
  call.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  if (http_test::perform(call).status != 202) return false;
  call.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)" + kIssueParams + "}}";
  if (!is_result(http_test::perform(call))) return false;
  if (!end) return true;
  call.method = "DELETE";
  call.body.reset();
  const long status = http_test::perform(call).status;
  return status >= 200 && status < 300;
}

// The open descriptors of `pid`, and how many of them are TCP connections to `forge_port`.
struct Descriptors {
  long open = 0;
  long to_forge = 0;
};

Descriptors descriptors_of(int pid, std::uint16_t forge_port) {
  Descriptors out;
  std::set<std::string> sockets;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++out.open;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  // /proc/PID/net/tcp: "sl local_address rem_address st ... inode", addresses in hex.
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", forge_port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, skip, inode;
    fields >> sl >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> inode;
    if (remote.ends_with(std::string(":") + port_hex) && sockets.contains(inode)) ++out.to_forge;
  }
  return out;
}

struct Rest {
  long rss_kib = 0;
  Descriptors fds;
};

// Waits for the server to come to rest (its descriptor count holding still), then reads it.
Rest rest_of(int pid, std::uint16_t forge_port) {
  const auto until = Clock::now() + kRestMax;
  long last = -1;
  int still = 0;
  while (Clock::now() < until && still < 2) {
    std::this_thread::sleep_for(kRestPoll);
    const long now = descriptors_of(pid, forge_port).open;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return {bench_support::status_field_of(std::to_string(pid), "VmRSS"),
          descriptors_of(pid, forge_port)};
}

void print_rest(const char* when, const Rest& rest, long abandoned) {
  std::printf("%-16s resting RSS %7.1f MiB  descriptors %4ld (to the forge %ld)  abandoned "
              "sessions so far %ld\n",
              when, rest.rss_kib / 1024.0, rest.fds.open, rest.fds.to_forge, abandoned);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELIN_EXECUTABLE [ROUND_SECONDS [ROUNDS]]\n", argv[0]);
    return 2;
  }
  const std::string executable = argv[1];
  const int round_seconds = std::max(1, argc > 2 ? std::atoi(argv[2]) : kDefaultRoundSeconds);
  const int rounds = std::max(2, argc > 3 ? std::atoi(argv[3]) : kDefaultRounds);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  bench_support::raise_descriptor_limit();
  std::printf("soak: %d rounds of %d s of mixed load on one ravelin serve over HTTP (load "
              "average %s, a machine shared with other work)\n",
              rounds, round_seconds, load_average().c_str());

  forge_test::TempDir scratch;
  const std::string issue = forge_test::read_file(std::filesystem::path(RAVELIN_TESTDATA_DIR) /
                                                  "forge" / "issue.json");
  const std::uint16_t forge_port = forge_test::closed_port();
  auto forge = bench_support::start_static_forge(scratch.path() / "forge",
                                                 {{std::string(kIssuePath), issue}}, forge_port);
  if (!forge->ok()) {
    std::fprintf(stderr, "the upstream nginx did not start:\n%s\n", forge->log().c_str());
    return 1;
  }
  const auto home = scratch.path() / "home";
  std::filesystem::create_directories(home / ".local/share/tackle");
  std::ofstream(home / ".local/share/tackle/keys.json")
      << R"({"hosts": {"127.0.0.1:)" << forge_port
      << R"(": {"type": "Application", "name": "bench", "token": "app-token"}}})";
  http_test::HttpServe ravelin(executable,
                               {{"HOME", home.string()},
                                {"FORGEJO_HOST", "http://127.0.0.1:" + std::to_string(forge_port)},
                                {"MCP_HTTP_TOKEN", std::string(kToken)}});
  const int pid = ravelin.process().pid();
  const std::uint16_t port = ravelin.port();

  // wrk alternates the two stateless calls.
  const std::string list_body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kMeta + "}}";
  const std::string issue_body =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)" + kIssueParams + "," + kMeta +
      "}}";
  const std::string script = (scratch.path() / "mixed.lua").string();
  {
    const std::vector<std::pair<std::string, std::string>> common = {
        {"Authorization", "Bearer " + std::string(kToken)},
        {"Accept", "application/json, text/event-stream"},
        {"Content-Type", "application/json"},
        {"MCP-Protocol-Version", std::string(kModernVersion)}};
    bench_support::WrkRequest list{"POST", "/mcp", common, list_body};
    list.headers.emplace_back("Mcp-Method", "tools/list");
    bench_support::WrkRequest get{"POST", "/mcp", common, issue_body};
    get.headers.emplace_back("Mcp-Method", "tools/call");
    get.headers.emplace_back("Mcp-Name", "get_issue");
    // One wrk thread: it takes both.
    std::ofstream(script) << bench_support::rotation_script({list, get}, 1);
  }
  const std::string whole = raw_issue_request(port);
  const std::size_t header_end = whole.find("\r\n\r\n") + 4;
  const std::string half_header = whole.substr(0, header_end / 2);
  const std::string half_body = whole.substr(0, header_end + (whole.size() - header_end) / 2);

  long abandoned = 0;
  bool measured = true;
  std::vector<Rest> rests{rest_of(pid, forge_port)};
  print_rest("before", rests.back(), abandoned);
  for (int round = 1; round <= rounds; ++round) {
    bench_support::WrkRun stateless;
    std::thread load([&] {
      stateless = bench_support::run_wrk(ravelin.url(), script, kStatelessConnections, 1,
                                         round_seconds);
    });
    long sessions = 0, failed_sessions = 0, cut = 0, failed_cuts = 0;
    const auto until = Clock::now() + std::chrono::seconds(round_seconds);
    while (Clock::now() < until) {
      const bool end = sessions % 2 == 0;
      if (session_life(port, end)) {
        ++sessions;
        if (!end) ++abandoned;
      } else {
        ++failed_sessions;
      }
      for (const auto& bytes : {half_header, half_body, whole}) {
        (send_and_cut(port, bytes) ? cut : failed_cuts) += 1;
      }
    }
    load.join();
    const bool round_ok = stateless.per_second > 0 && stateless.errors == 0 &&
                          failed_sessions == 0 && failed_cuts == 0;
    measured = measured && round_ok;
    std::printf("round %d: stateless calls %.0f (%.0f/s, errors %ld), legacy sessions %ld "
                "(failed %ld, half abandoned), requests cut %ld (failed %ld)\n",
                round, stateless.requests, stateless.per_second, stateless.errors, sessions,
                failed_sessions, cut, failed_cuts);
    rests.push_back(rest_of(pid, forge_port));
    print_rest(("after round " + std::to_string(round)).c_str(), rests.back(), abandoned);
  }

  // From the first round's rest on: the largest growth from one rest to the next.
  long memory_growth = 0, descriptor_growth = 0;
  for (std::size_t i = 2; i < rests.size(); ++i) {
    memory_growth = std::max(memory_growth, rests[i].rss_kib - rests[i - 1].rss_kib);
    const long kept = rests[i].fds.to_forge - rests[i - 1].fds.to_forge;
    descriptor_growth =
        std::max(descriptor_growth, rests[i].fds.open - rests[i - 1].fds.open - kept);
  }
  const bool memory_met = memory_growth <= kGrowthKiB;
  const bool descriptors_met = descriptor_growth <= kGrowthDescriptors;
  std::printf("verdict soak, rounds 2-%d: largest resting memory growth from one round to the "
              "next %.2f MiB (<= %.0f MiB): %s; largest descriptor growth %ld beyond the kept "
              "forge connections (<= %ld): %s\n",
              rounds, memory_growth / 1024.0, kGrowthKiB / 1024.0, verdict(memory_met),
              descriptor_growth, kGrowthDescriptors, verdict(descriptors_met));
  std::printf("from before the first round to after the last: %.1f -> %.1f MiB, %ld -> %ld "
              "descriptors (load average at the end %s)\n",
              rests.front().rss_kib / 1024.0, rests.back().rss_kib / 1024.0,
              rests.front().fds.open, rests.back().fds.open, load_average().c_str());
  ::kill(pid, SIGTERM);
  const bool stopped = ravelin.process().finish() == 0;
  return measured && stopped ? 0 : 1;
}
