// Forge tool calls end to end: the built `ravelin serve` over stdio against a fake Forgejo on
// loopback, beside two baselines measured in the same run against the same fake Forgejo:
//   - the reference: the same four tools on the official MCP TypeScript SDK
//     (bench/forge_reference.mjs, Node's fetch keeping its connections alive);
//   - the floor: curl fetching the same resource over kept-alive connections (one process,
//     one transfer after another, or 16 at a time).
// Figures: get_issue calls/s sequentially and 16 in flight; system calls per sequential call
// (strace -c attached for one batch, not timed); list_issues of 1, 50 and 500 issues, CPU per
// call. Rounds alternate between the sides and each figure is the median of its rounds.
//
// Usage: forge_bench RAVELIN_EXECUTABLE [CALLS]   (get_issue calls over all rounds, default 3000)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forge_serve_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::FakeHttpServer;
using test_support::FakeResponse;
using bench_support::cpu_seconds;
using bench_support::curl_rate;
using bench_support::Rate;
using bench_support::spawn;

constexpr int kDefaultCalls = 3000;  // get_issue calls over all rounds, per side and mode
constexpr int kInFlight = 16;
constexpr int kRounds = 5;
constexpr int kStraceCalls = 200;
constexpr std::string_view kIssueTarget = "/api/v1/repos/octo/hello-world/issues/7?";

// The targets, checked once per run.
constexpr double kVsReference = 2.5;    // get_issue calls/s, at least this times the reference
constexpr double kVsFloor = 0.7;        // and at least this times the kept-alive floor
constexpr double kListCpuShare = 0.25;  // list_issues of 500: at most this share of its CPU

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using LineFor = std::function<std::string(int)>;

LineFor tool_call(std::string tool, std::string arguments) {
  return [tool = std::move(tool), arguments = std::move(arguments)](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
           arguments + "}}";
  };
}

// `calls` answers with `depth` requests outstanding at any time; -1 calls/s when an answer is
// missing or is not a result.
Rate server_rate(forge_test::ServeProcess& serve, int calls, int depth, const LineFor& line_for) {
  static int next_id = 1;
  const double cpu_before = cpu_seconds(serve.pid());
  int sent = 0, answered = 0;
  const auto start = Clock::now();
  for (; sent < depth && sent < calls; ++sent) serve.send_line(line_for(next_id++));
  while (answered < calls) {
    auto line = serve.read_line(forge_test::ServeProcess::kResponseDeadline);
    if (!line || line->find(R"("result")") == std::string::npos ||
        line->find(R"("isError":true)") != std::string::npos) {
      std::fprintf(stderr, "bad answer: %.300s\n", line ? line->c_str() : "(none)");
      return {};
    }
    ++answered;
    if (sent < calls) {
      serve.send_line(line_for(next_id++));
      ++sent;
    }
  }
  Rate rate;
  rate.per_second = calls / seconds_since(start);
  rate.cpu_ms_per_call = (cpu_seconds(serve.pid()) - cpu_before) * 1000 / calls;
  return rate;
}

// System calls per call of one server process (all its threads), counted by strace over one
// untimed batch of sequential calls; -1 when strace is missing or could not attach.
double syscalls_per_call(forge_test::ServeProcess& serve, const LineFor& line_for,
                         const std::string& report) {
  const pid_t tracer = spawn({"strace", "-f", "-c", "-q", "-o", report, "-p",
                              std::to_string(serve.pid())});
  if (tracer < 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attaching to every thread
  const Rate batch = server_rate(serve, kStraceCalls, 1, line_for);
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  if (batch.per_second < 0) return -1;
  // The summary's last line: "100.00  seconds  usecs/call  calls  errors  total".
  std::ifstream in(report);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("total") != std::string::npos) last = line;
  }
  std::istringstream fields(last);
  std::vector<std::string> words((std::istream_iterator<std::string>(fields)),
                                 std::istream_iterator<std::string>());
  if (words.size() < 5) return -1;
  return std::stod(words[3]) / kStraceCalls;
}

Rate median(std::vector<Rate> rates) {
  std::ranges::sort(rates, {}, &Rate::per_second);
  return rates[rates.size() / 2];
}

Rate median_cpu(std::vector<Rate> rates) {
  std::ranges::sort(rates, {}, &Rate::cpu_ms_per_call);
  return rates[rates.size() / 2];
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELIN_EXECUTABLE [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : kDefaultCalls;
  const std::filesystem::path data(RAVELIN_TESTDATA_DIR);
  const std::string issue = forge_test::read_file(data / "forge" / "issue.json");
  auto page_of = [&](int count) {
    std::string page = "[";
    for (int i = 0; i < count; ++i) page += (i == 0 ? "" : ",") + issue;
    return page + "]";
  };
  const std::vector<int> list_sizes = {1, 50, 500};

  // Node's fetch drops the empty query that ravelin sends ("…/issues/7?"): both reach the same
  // answer.
  std::map<std::string, FakeResponse> answers;
  answers.emplace(kIssueTarget.substr(0, kIssueTarget.size() - 1), FakeResponse::json(200, issue));
  for (int size : list_sizes) {
    answers.emplace("/api/v1/repos/octo/list" + std::to_string(size) + "/issues?state=open",
                    FakeResponse::json(200, page_of(size)));
  }
  FakeHttpServer forge(
      [&answers](const test_support::RecordedRequest& request) {
        std::string_view target = request.target;
        if (target.ends_with('?')) target.remove_suffix(1);
        if (auto found = answers.find(std::string(target)); found != answers.end()) {
          return found->second;
        }
        std::fprintf(stderr, "fake Forgejo: no answer for %s %s on connection %zu\n",
                     request.method.c_str(), request.target.c_str(), request.connection);
        return FakeResponse::text(404, "no route");
      },
      {.threads = 2});

  forge_test::TempDir home;
  const forge_test::ServeProcess::Environment environment = {{"HOME", home.path().string()},
                                                             {"FORGEJO_HOST", forge.base_url()},
                                                             {"RAVELIN_LOG", "warn"},
                                                             {"NO_COLOR", "1"}};
  // The reference runs under node through a script, since the process helper passes "serve".
  const std::string launcher = (home.path() / "reference.sh").string();
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\nexec node " << RAVELIN_SOURCE_DIR << "/bench/forge_reference.mjs\n";
  }
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  forge_test::ServeProcess ravelin(argv[1], environment);
  forge_test::ServeProcess reference(launcher, environment);
  for (auto* serve : {&ravelin, &reference}) {
    if (!serve->initialize().is_object()) {
      std::fprintf(stderr, "initialize failed:\n%s\n", serve->stderr_text().c_str());
      return 1;
    }
  }

  const LineFor get_issue =
      tool_call("get_issue", R"({"owner":"octo","repo":"hello-world","index":7})");
  const std::string url = forge.url(kIssueTarget);
  const std::string config = (home.path() / "curl.cfg").string();
  // Warm every path (page cache, lazy binding, the JIT of the reference) before measuring.
  server_rate(ravelin, 200, 1, get_issue);
  server_rate(reference, 200, 1, get_issue);
  curl_rate(url, 50, 1, config);

  const int per_round = std::max(1, calls / kRounds);
  std::vector<Rate> rounds[3][2];  // [ravelin, reference, curl][sequential, in flight]
  for (int round = 0; round < kRounds; ++round) {
    for (int mode = 0; mode < 2; ++mode) {
      const int depth = mode == 0 ? 1 : kInFlight;
      rounds[0][mode].push_back(server_rate(ravelin, per_round, depth, get_issue));
      rounds[1][mode].push_back(server_rate(reference, per_round, depth, get_issue));
      rounds[2][mode].push_back(curl_rate(url, per_round, depth, config));
    }
  }

  std::printf(
      "get_issue over stdio, %d rounds of %d calls, median round, fake Forgejo on loopback, %ld "
      "processors shared with other developers' builds\n",
      kRounds, per_round, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-13s %10s %10s %10s %9s %9s %10s %10s %10s\n", "mode", "ravelin/s", "ref/s",
              "floor/s", "vs ref", "vs floor", "rav cpu", "ref cpu", "floor cpu");
  bool all_met = true;
  bool measured = true;
  for (int mode = 0; mode < 2; ++mode) {
    const Rate r = median(rounds[0][mode]), ref = median(rounds[1][mode]),
               floor = median(rounds[2][mode]);
    measured = measured && r.per_second > 0 && ref.per_second > 0 && floor.per_second > 0;
    std::printf("%-13s %10.0f %10.0f %10.0f %8.2fx %8.2fx %8.3fms %8.3fms %8.3fms\n",
                mode == 0 ? "sequential" : "16 in flight", r.per_second, ref.per_second,
                floor.per_second, r.per_second / ref.per_second, r.per_second / floor.per_second,
                r.cpu_ms_per_call, ref.cpu_ms_per_call, floor.cpu_ms_per_call);
  }
  for (int mode = 0; mode < 2; ++mode) {
    const Rate r = median(rounds[0][mode]), ref = median(rounds[1][mode]),
               floor = median(rounds[2][mode]);
    const bool vs_ref = r.per_second >= kVsReference * ref.per_second;
    const bool vs_floor = r.per_second >= kVsFloor * floor.per_second;
    all_met = all_met && vs_ref && vs_floor;
    const char* name = mode == 0 ? "sequential" : "16 in flight";
    std::printf("verdict %s: >= %.1fx the reference: %s; >= %.1fx the kept-alive floor: %s\n", name,
                kVsReference, verdict(vs_ref), kVsFloor, verdict(vs_floor));
  }

  const double ravelin_syscalls =
      syscalls_per_call(ravelin, get_issue, (home.path() / "strace-ravelin.txt").string());
  const double reference_syscalls =
      syscalls_per_call(reference, get_issue, (home.path() / "strace-reference.txt").string());
  std::printf("system calls per sequential get_issue (strace -c, %d calls, untimed): ravelin %.1f, "
              "reference %.1f\n",
              kStraceCalls, ravelin_syscalls, reference_syscalls);

  std::printf("list_issues over stdio, CPU per call (median of %d rounds)\n", kRounds);
  std::printf("%-8s %12s %12s %8s %12s %12s\n", "issues", "ravelin cpu", "ref cpu", "share",
              "ravelin/s", "ref/s");
  for (int size : list_sizes) {
    const LineFor list = tool_call(
        "list_issues", R"({"owner":"octo","repo":"list)" + std::to_string(size) + R"("})");
    const int list_calls = size >= 500 ? 20 : size >= 50 ? 100 : 300;
    server_rate(ravelin, 3, 1, list);
    server_rate(reference, 3, 1, list);
    std::vector<Rate> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(server_rate(ravelin, list_calls, 1, list));
      theirs.push_back(server_rate(reference, list_calls, 1, list));
    }
    const Rate r = median_cpu(ours), ref = median_cpu(theirs);
    measured = measured && r.per_second > 0 && ref.per_second > 0;
    const double share = r.cpu_ms_per_call / ref.cpu_ms_per_call;
    std::printf("%-8d %10.3fms %10.3fms %7.2fx %12.0f %12.0f\n", size, r.cpu_ms_per_call,
                ref.cpu_ms_per_call, share, r.per_second, ref.per_second);
    if (size == 500) {
      const bool met = share <= kListCpuShare;
      all_met = all_met && met;
      std::printf("verdict list_issues of 500: CPU <= %.2fx the reference's: %s\n", kListCpuShare,
                  verdict(met));
    }
  }
  std::printf("connections the fake Forgejo accepted: %zu for %zu requests\n",
              forge.connection_count(), forge.request_count());
  std::printf("overall: %s (figures from a machine shared with other builds; rerun when quiet)\n",
              all_met ? "every target met" : "some target missed");
  const int status = ravelin.finish();
  reference.finish();
  return measured && status == 0 ? 0 : 1;
}
