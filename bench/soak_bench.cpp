// Soak: several rounds of mixed load on one `ravelin serve` over HTTP, with its resting resident
// memory and open descriptors read before the first round and after each. Each round, at once:
//   - wrk making stateless (2026-07-28) tools/list and get_issue calls on kept-alive connections;
//   - legacy sessions opened one after another (initialize, initialized, a get_issue call), half
//     of them ended with DELETE, half abandoned;
//   - requests cut mid-way: the connection closed after half the header, after half the body,
//     and right after a whole get_issue request, before its answer.
// The fake Forgejo is nginx serving the issue as a static file.
// Target: from the first round's rest on, no growth from one rest to the next beyond 1 MiB of
// resident memory, nor beyond a handful of descriptors, once what live state explains is taken
// out: the connections ravelin keeps to the forge, and the abandoned sessions, which stay live
// (up to the session cap) at the memory per session measured here after the first round, with
// sessions opened and abandoned alone in two batches. The first batch's figure is only shown:
// at rest the heap still holds what the round freed, resident, and sessions opened then reuse it,
// so that their cost in resident memory (6 KiB) fell short of what each took from the heap
// (8 KiB); the shortfall, times the sessions of a round, showed up as a growth that was none.
// The second batch finds that memory taken and costs what a session costs once the heap grows.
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
#include "support/mcp_loopback.hpp"
#include "support/nginx.hpp"
#include "support/process_figures.hpp"
#include "support/wrk.hpp"

namespace {

using bench_support::kModernVersion;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRoundSeconds = 8;
constexpr int kDefaultRounds = 4;
constexpr int kStatelessConnections = 16;
constexpr long kGrowthKiB = 1024;         // resting memory growth per round, at most
constexpr long kGrowthDescriptors = 4;    // beyond the kept forge connections, at most
constexpr int kCalibrationSessions = 300;  // per batch, abandoned alone (see the top)
// A rest: the descriptor count read every kRestPoll until it holds still twice, within kRestMax.
constexpr auto kRestPoll = std::chrono::milliseconds(250);
constexpr auto kRestMax = std::chrono::seconds(10);
const char* verdict(bool met) { return met ? "met" : "missed"; }

// A stateless get_issue request as bytes on the wire.
std::string raw_issue_request(std::uint16_t port) {
  const std::string body =
      bench_support::stateless_body("tools/call", bench_support::kIssueParams, 9);
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : bench_support::mcp_headers(kModernVersion)) {
    request += name + ": " + value + "\r\n";
  }
  return request + "Mcp-Method: tools/call\r\nMcp-Name: get_issue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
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

// One legacy session: opened, one get_issue call, then ended with DELETE when `end` says so.
bool session_life(std::uint16_t port, bool end) {
  const std::string id = bench_support::open_session(port);
  if (id.empty()) return false;
  auto call = bench_support::mcp_post(
      port, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{)" +
                std::string(bench_support::kIssueParams) + "}}");
  bench_support::join_session(call, id);
  if (!bench_support::is_result(http_test::perform(call))) return false;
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
  long abandoned = 0;  // sessions abandoned so far
};

// Waits for the server to come to rest (its descriptor count holding still), then reads it.
Rest rest_of(int pid, std::uint16_t forge_port, long abandoned) {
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
          descriptors_of(pid, forge_port), abandoned};
}

void print_rest(const char* when, const Rest& rest) {
  std::printf("%-16s resting RSS %7.1f MiB  descriptors %4ld (to the forge %ld)  abandoned "
              "sessions so far %ld\n",
              when, rest.rss_kib / 1024.0, rest.fds.open, rest.fds.to_forge, rest.abandoned);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args =
      bench_support::run_args(argc, argv, kDefaultRoundSeconds, kDefaultRounds, 2);
  if (!args) return 2;
  const int rounds = args->rounds;
  const int round_seconds = args->round_seconds;
  std::printf("soak: %d rounds of %d s of mixed load on one ravelin serve over HTTP (load "
              "average %s, a machine shared with other work)\n",
              rounds, round_seconds, bench_support::load_average().c_str());

  forge_test::TempDir scratch;
  auto loopback = bench_support::start_loopback(args->executable, scratch.path());
  if (!loopback.forge || !loopback.ravelin) return 1;
  http_test::HttpServe& ravelin = *loopback.ravelin;
  const int pid = ravelin.process().pid();
  const std::uint16_t port = ravelin.port();
  const std::uint16_t forge_port = loopback.forge->port();

  // wrk alternates the two stateless calls.
  const std::string script = (scratch.path() / "mixed.lua").string();
  {
    bench_support::WrkRequest list{"POST", "/mcp", bench_support::mcp_headers(kModernVersion),
                                   bench_support::stateless_body("tools/list", "")};
    list.headers.emplace_back("Mcp-Method", "tools/list");
    bench_support::WrkRequest get{
        "POST", "/mcp", bench_support::mcp_headers(kModernVersion),
        bench_support::stateless_body("tools/call", bench_support::kIssueParams)};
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
  std::vector<Rest> rests{rest_of(pid, forge_port, abandoned)};
  print_rest("before", rests.back());
  double session_kib = 0;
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
    rests.push_back(rest_of(pid, forge_port, abandoned));
    print_rest(("after round " + std::to_string(round)).c_str(), rests.back());
    if (round == 1) {
      double batch_kib[2] = {0, 0};
      for (double& kib : batch_kib) {
        for (int i = 0; i < kCalibrationSessions; ++i) {
          if (session_life(port, false)) ++abandoned;
        }
        const Rest before = rests.back();
        rests.back() = rest_of(pid, forge_port, abandoned);
        kib = std::max(0.0, static_cast<double>(rests.back().rss_kib - before.rss_kib) /
                                static_cast<double>(std::max(1L, abandoned - before.abandoned)));
        print_rest("+ sessions alone", rests.back());
      }
      session_kib = batch_kib[1];
      std::printf("memory per abandoned session: %.1f KiB (the second batch of %d opened and "
                  "abandoned alone; the first, reusing memory the round freed, %.1f KiB)\n",
                  session_kib, kCalibrationSessions, batch_kib[0]);
    }
  }

  // From the first round's rest on: the largest growth from one rest to the next that live
  // sessions and kept forge connections do not explain.
  double memory_growth = 0, raw_growth = 0;
  long descriptor_growth = 0;
  for (std::size_t i = 2; i < rests.size(); ++i) {
    const double grown = static_cast<double>(rests[i].rss_kib - rests[i - 1].rss_kib);
    raw_growth = std::max(raw_growth, grown);
    memory_growth = std::max(
        memory_growth,
        grown - session_kib * static_cast<double>(rests[i].abandoned - rests[i - 1].abandoned));
    const long kept = rests[i].fds.to_forge - rests[i - 1].fds.to_forge;
    descriptor_growth =
        std::max(descriptor_growth, rests[i].fds.open - rests[i - 1].fds.open - kept);
  }
  const bool memory_met = memory_growth <= kGrowthKiB;
  const bool descriptors_met = descriptor_growth <= kGrowthDescriptors;
  std::printf("verdict soak, rounds 2-%d: largest resting memory growth from one round to the "
              "next, the live sessions' share taken out, %.2f MiB (<= %.0f MiB): %s (%.2f MiB in "
              "all); "
              "largest descriptor growth %ld beyond the kept forge connections (<= %ld): %s\n",
              rounds, memory_growth / 1024.0, kGrowthKiB / 1024.0, verdict(memory_met),
              raw_growth / 1024.0, descriptor_growth, kGrowthDescriptors,
              verdict(descriptors_met));
  std::printf("from before the first round to after the last: %.1f -> %.1f MiB, %ld -> %ld "
              "descriptors (load average at the end %s)\n",
              rests.front().rss_kib / 1024.0, rests.back().rss_kib / 1024.0,
              rests.front().fds.open, rests.back().fds.open, bench_support::load_average().c_str());
  ::kill(pid, SIGTERM);
  const bool stopped = ravelin.process().finish() == 0;
  return measured && stopped ? 0 : 1;
}
