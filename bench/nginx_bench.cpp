// ravelin beside nginx doing the same job, in the same run: the honest floor for a server on this
// machine. One `ravelin serve` over HTTP and one nginx (a worker per processor), both in front of
// the same upstream, a second nginx serving the fake Forgejo's issue as a static file (so that
// the server under test dominates). wrk is the load generator of every side.
//   - tools/list: ravelin's stateless (2026-07-28) and legacy (session) paths, beside nginx
//     answering the same request with `return 200` of the exact bytes of ravelin's answer;
//   - get_issue: ravelin's stateless and legacy paths (a tools/call, one forge GET each), beside
//     nginx reverse-proxying the same GET to the same upstream over kept-alive connections.
// Figures per side: requests/s at 64 connections and server CPU per request (user + system of
// the server's processes over the measured interval), medians of interleaved rounds; ratios are
// medians of the rounds' own ratios. A verdict per target, met or missed.
//
// Usage: nginx_bench RAVELIN_EXECUTABLE [ROUND_SECONDS [ROUNDS]]   (defaults 2 and 5; needs wrk
// and nginx, scripts/install-deps --bench)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forge_serve_process.hpp"
#include "http_probe.hpp"
#include "support/mcp_loopback.hpp"
#include "support/nginx.hpp"
#include "support/process_figures.hpp"
#include "support/wrk.hpp"

namespace {

using bench_support::kIssuePath;
using bench_support::kLegacyVersion;
using bench_support::kModernVersion;
using bench_support::WrkRequest;
using bench_support::WrkRun;

constexpr int kDefaultRoundSeconds = 2;
constexpr int kDefaultRounds = 5;
constexpr int kConnections = 64;
constexpr int kSessions = 64;      // legacy sessions, spread over the connections
constexpr int kIdsPerSession = 4;  // request ids a session takes in turn (none twice in flight)

// The targets.
constexpr double kListCpuVsNginx = 1.5;     // stateless tools/list CPU per request, at most
constexpr double kListRateVsNginx = 0.8;    // and its requests/s, at least, times nginx's
constexpr double kIssueCpuVsProxy = 2;      // stateless get_issue CPU per request, at most
constexpr double kIssueRateVsProxy = 0.5;   // and its requests/s, at least, times the proxy's
constexpr double kLegacyVsStateless = 0.9;  // legacy calls/s and calls per CPU-second, at least

const char* verdict(bool met) { return met ? "met" : "missed"; }

// One stateless request, the same every time.
WrkRequest stateless_request(std::string_view method, std::string_view tool, std::string body) {
  WrkRequest request{"POST", "/mcp", bench_support::mcp_headers(kModernVersion), std::move(body)};
  request.headers.emplace_back("Mcp-Method", std::string(method));
  if (!tool.empty()) request.headers.emplace_back("Mcp-Name", std::string(tool));
  return request;
}

// Legacy requests over the sessions `ids`, each session with a few request ids in turn. Requests
// that follow each other go to different sessions, as those of independent clients would. This
// is harsher than such clients: each keeps its session on its own connection, while here every
// connection carries every session of its wrk thread in turn (a wrk script has no hold on which
// connection sends a request), so a session's calls arrive over both workers' connections, and
// its kept streams are made on one worker and released on the other. The server runs each call
// where it arrives, so this costs it no hand-off between threads; what is left is the session's
// state moving between the processors' caches and that release across the allocator's arenas.
std::vector<WrkRequest> legacy_requests(const std::vector<std::string>& ids,
                                        const std::string& method, const std::string& params) {
  std::vector<WrkRequest> requests;
  for (int n = 1; n <= kIdsPerSession; ++n) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      WrkRequest r{"POST", "/mcp", bench_support::mcp_headers(kLegacyVersion), {}};
      r.headers.emplace_back("Mcp-Session-Id", ids[i]);
      r.body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i * 100 + n) + R"(,"method":")" +
               method + R"(","params":)" + params + "}";
      requests.push_back(std::move(r));
    }
  }
  return requests;
}

struct Figure {
  double per_second = -1;
  double cpu_us = 0;  // server CPU per request
  double p50_ms = 0;
  double p99_ms = 0;
};

// One server under one load.
struct Side {
  std::string server;
  std::string call;
  std::string url;
  std::string script;  // wrk's script
  std::function<double()> cpu;
  std::function<bool()> still_right;  // one request by hand after a round
  std::vector<Figure> rounds;
};

Figure measure(Side& side, int seconds) {
  const double before = side.cpu();
  const WrkRun run = bench_support::run_wrk(side.url, side.script, kConnections,
                                            static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)),
                                            seconds);
  const double after = side.cpu();
  Figure figure;
  if (run.per_second <= 0 || run.errors > 0 || !side.still_right()) {
    std::fprintf(stderr, "%s %s: failed round (%ld errors)\n%s\n", side.server.c_str(),
                 side.call.c_str(), run.errors, run.report.c_str());
    return figure;
  }
  figure.per_second = run.per_second;
  figure.cpu_us = (after - before) * 1e6 / run.requests;
  figure.p50_ms = run.p50_ms;
  figure.p99_ms = run.p99_ms;
  return figure;
}

double median_of(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double median_figure(const Side& side, double Figure::*member) {
  std::vector<double> values;
  for (const auto& f : side.rounds) values.push_back(f.*member);
  return median_of(values);
}

// The median over rounds of side a's figure over side b's.
double ratio(const Side& a, const Side& b, double Figure::*member) {
  std::vector<double> each;
  for (std::size_t k = 0; k < a.rounds.size(); ++k) {
    each.push_back(a.rounds[k].*member / b.rounds[k].*member);
  }
  return median_of(each);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args =
      bench_support::run_args(argc, argv, kDefaultRoundSeconds, kDefaultRounds, 1);
  if (!args) return 2;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("ravelin beside nginx, wrk with %d connections and %ld threads, %d interleaved "
              "rounds of %d s per figure, medians (ratios: median of the rounds' ratios); %ld "
              "processors shared with other work (load average %s)\n",
              kConnections, processors, args->rounds, args->round_seconds, processors,
              bench_support::load_average().c_str());

  forge_test::TempDir scratch;
  auto loopback = bench_support::start_loopback(args->executable, scratch.path());
  if (!loopback.forge || !loopback.ravelin) return 1;
  http_test::HttpServe& ravelin = *loopback.ravelin;
  const int ravelin_pid = ravelin.process().pid();
  const std::uint16_t ravelin_port = ravelin.port();
  const std::uint16_t forge_port = loopback.forge->port();
  const std::string issue = forge_test::read_file(std::filesystem::path(RAVELIN_TESTDATA_DIR) /
                                                  "forge" / "issue.json");

  const std::string list_body = bench_support::stateless_body("tools/list", "");
  const std::string issue_body =
      bench_support::stateless_body("tools/call", bench_support::kIssueParams);
  const auto listed = bench_support::stateless_call(ravelin_port, "tools/list", "", list_body);
  if (!bench_support::is_result(listed) ||
      !bench_support::is_result(
          bench_support::stateless_call(ravelin_port, "tools/call", "get_issue", issue_body))) {
    std::fprintf(stderr, "ravelin's stateless tools/list or get_issue failed: %ld %s\n%s\n",
                 listed.status, listed.body.c_str(), ravelin.process().stderr_text().c_str());
    return 1;
  }
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(bench_support::open_session(ravelin_port));
    if (sessions.back().empty()) {
      std::fprintf(stderr, "opening a legacy session failed\n");
      return 1;
    }
  }

  // nginx under test: a worker per processor, as ravelin runs a worker thread per processor.
  const std::uint16_t front_port = forge_test::closed_port();
  const std::string content_type = listed.header("Content-Type").value_or("application/json");
  const std::string block =
      std::string("  ") + bench_support::kDollarVariable +
      "  upstream forge {\n    server 127.0.0.1:" + std::to_string(forge_port) +
      ";\n    keepalive " + std::to_string(kConnections) + ";\n  }\n"
      "  server {\n    listen 127.0.0.1:" + std::to_string(front_port) +
      ";\n    keepalive_requests 1000000;\n"
      "    location = /mcp {\n      default_type " + bench_support::nginx_quoted(content_type) +
      ";\n      return 200 " + bench_support::nginx_quoted(listed.body) + ";\n    }\n"
      "    location /api/ {\n      proxy_pass http://forge;\n      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n    }\n  }\n";
  bench_support::Nginx front(scratch.path() / "front", block, 0, front_port);
  if (!front.ok()) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", front.log().c_str());
    return 1;
  }
  const std::string front_issue = "http://127.0.0.1:" + std::to_string(front_port) +
                                  std::string(kIssuePath);
  const auto nginx_list =
      bench_support::stateless_call(front_port, "tools/list", "", list_body);
  http_test::Call get;
  get.url = front_issue;
  if (nginx_list.body != listed.body || http_test::perform(get).body != issue) {
    std::fprintf(stderr, "nginx does not answer with the same bytes:\n%s\n", front.log().c_str());
    return 1;
  }

  const auto write_script = [&scratch, processors](
                                const std::string& name,
                                const std::vector<bench_support::WrkRequest>& requests) {
    const std::string path = (scratch.path() / name).string();
    std::ofstream(path) << bench_support::rotation_script(requests, static_cast<int>(processors));
    return path;
  };
  const std::string ravelin_url = ravelin.url();
  const std::string front_url = "http://127.0.0.1:" + std::to_string(front_port) + "/mcp";
  const auto ravelin_cpu = [ravelin_pid] { return bench_support::cpu_seconds(ravelin_pid); };
  const auto nginx_cpu = [&front] { return front.cpu_seconds(); };
  const auto list_right = [&] {
    return bench_support::is_result(
        bench_support::stateless_call(ravelin_port, "tools/list", "", list_body));
  };
  const auto issue_right = [&] {
    return bench_support::is_result(
        bench_support::stateless_call(ravelin_port, "tools/call", "get_issue", issue_body));
  };
  const auto legacy_right = [&](const std::string& body) {
    auto call = bench_support::mcp_post(ravelin_port, body);
    bench_support::join_session(call, sessions.front());
    return bench_support::is_result(http_test::perform(call));
  };
  const std::string legacy_issue_params = "{" + std::string(bench_support::kIssueParams) + "}";
  const auto legacy_list_right = [&] {
    return legacy_right(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  };
  const auto legacy_issue_right = [&] {
    return legacy_right(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                        legacy_issue_params + "}");
  };
  const auto nginx_right = [] { return true; };  // compared byte for byte above
  const std::string list_script =
      write_script("list.lua", {stateless_request("tools/list", "", list_body)});
  std::vector<Side> sides = {
      {"ravelin stateless", "tools/list", ravelin_url, list_script, ravelin_cpu, list_right, {}},
      {"nginx return 200", "tools/list", front_url, list_script, nginx_cpu, nginx_right, {}},
      {"ravelin legacy", "tools/list", ravelin_url,
       write_script("legacy-list.lua", legacy_requests(sessions, "tools/list", "{}")),
       ravelin_cpu, legacy_list_right, {}},
      {"ravelin stateless", "get_issue", ravelin_url,
       write_script("issue.lua", {stateless_request("tools/call", "get_issue", issue_body)}),
       ravelin_cpu, issue_right, {}},
      {"nginx proxy", "GET issue", front_issue,
       write_script("proxy.lua", {{"GET", std::string(kIssuePath), {}, {}}}), nginx_cpu,
       nginx_right, {}},
      {"ravelin legacy", "get_issue", ravelin_url,
       write_script("legacy-issue.lua",
                    legacy_requests(sessions, "tools/call", legacy_issue_params)),
       ravelin_cpu, legacy_issue_right, {}}};

  // Warm every path (lazy binding, the allocators' first arenas, the kept upstream connections).
  for (auto& side : sides) measure(side, 1);
  bool measured = true;
  for (int round = 0; round < args->rounds; ++round) {
    for (auto& side : sides) {
      side.rounds.push_back(measure(side, args->round_seconds));
      measured = measured && side.rounds.back().per_second > 0;
    }
  }
  if (!measured) {
    std::printf("a round failed: no figures (see above)\n");
    return 1;
  }

  std::printf("%-18s %-10s %10s %12s %8s %8s %9s %9s\n", "server", "call", "requests/s",
              "server us/req", "p50 ms", "p99 ms", "x nginx/s", "x nginx us");
  for (std::size_t s = 0; s < sides.size(); ++s) {
    const Side& side = sides[s];
    const Side& floor = sides[s < 3 ? 1 : 4];
    std::printf("%-18s %-10s %10.0f %12.1f %8.3f %8.3f %8.2fx %8.2fx\n", side.server.c_str(),
                side.call.c_str(), median_figure(side, &Figure::per_second),
                median_figure(side, &Figure::cpu_us), median_figure(side, &Figure::p50_ms),
                median_figure(side, &Figure::p99_ms), ratio(side, floor, &Figure::per_second),
                ratio(side, floor, &Figure::cpu_us));
  }
  std::printf("(server us/req: user + system CPU of the server's processes per request; nginx: "
              "master and workers; the upstream nginx is not counted)\n");

  bool all_met = true;
  const auto against_floor = [&](const Side& side, const Side& floor, const char* floor_name,
                                 double rate_target, double cpu_target) {
    const double rate = ratio(side, floor, &Figure::per_second);
    const double cpu = ratio(side, floor, &Figure::cpu_us);
    const bool rate_met = rate >= rate_target;
    const bool cpu_met = cpu <= cpu_target;
    all_met = all_met && rate_met && cpu_met;
    std::printf("verdict stateless %s at %d connections: %.3fx %s's requests/s (>= %.1fx): %s; "
                "%.3fx its CPU per request (<= %.1fx): %s\n",
                side.call.c_str(), kConnections, rate, floor_name, rate_target, verdict(rate_met),
                cpu, cpu_target, verdict(cpu_met));
  };
  against_floor(sides[0], sides[1], "nginx return 200", kListRateVsNginx, kListCpuVsNginx);
  against_floor(sides[3], sides[4], "the nginx proxy", kIssueRateVsProxy, kIssueCpuVsProxy);
  for (const auto& [legacy, stateless] : {std::pair{2, 0}, std::pair{5, 3}}) {
    const double rate = ratio(sides[legacy], sides[stateless], &Figure::per_second);
    // Calls per CPU-second: the stateless path's CPU per call over the legacy path's.
    const double efficiency = ratio(sides[stateless], sides[legacy], &Figure::cpu_us);
    const bool rate_met = rate >= kLegacyVsStateless;
    const bool efficiency_met = efficiency >= kLegacyVsStateless;
    all_met = all_met && rate_met && efficiency_met;
    std::printf("verdict legacy %s: %.3fx the stateless path's calls/s (>= %.1fx): %s; %.3fx its "
                "calls per CPU-second (>= %.1fx): %s\n",
                sides[legacy].call.c_str(), rate, kLegacyVsStateless, verdict(rate_met),
                efficiency, kLegacyVsStateless, verdict(efficiency_met));
  }
  std::printf("overall: %s (load average at the end %s)\n",
              all_met ? "every target met" : "some target missed", bench_support::load_average().c_str());
  ::kill(ravelin_pid, SIGTERM);
  return ravelin.process().finish() == 0 ? 0 : 1;
}
