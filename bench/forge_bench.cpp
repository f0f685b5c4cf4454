// get_issue tool calls end to end: the built `ravelin serve` over stdio against a fake Forgejo on
// loopback, sequentially and with 16 calls in flight, printed beside the floor of one new
// connection per fetch: curl fetching the same resource with "Connection: close", one at a time
// and 16 in parallel, in the same run.
//
// Usage: forge_bench RAVELIN_EXECUTABLE [CALLS]   (CALLS over all rounds, default 3500)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "forge_serve_process.hpp"
#include "support/fake_http_server.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

constexpr int kDefaultCalls = 3500;  // over all rounds
constexpr int kInFlight = 16;
constexpr int kRounds = 7;
constexpr std::string_view kTarget = "/api/v1/repos/octo/hello-world/issues/7?";

// User + system CPU seconds the process has used so far (fields 14 and 15 of /proc/PID/stat).
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string call_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_issue","arguments":)"
         R"({"owner":"octo","repo":"hello-world","index":7}}})";
}

std::string ping_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}

// Calls per second with `depth` requests outstanding at any time; -1 when an answer is missing
// or is not a result.
double ravelin_rate(forge_test::ServeProcess& serve, int calls, int depth,
                    std::string (*line_for)(int) = call_line) {
  int sent = 0, answered = 0, next_id = 1000000 * depth;
  const auto start = Clock::now();
  for (; sent < depth && sent < calls; ++sent) serve.send_line(line_for(next_id++));
  while (answered < calls) {
    auto line = serve.read_line(forge_test::ServeProcess::kResponseDeadline);
    if (!line || line->find(R"("result")") == std::string::npos) {
      std::fprintf(stderr, "bad answer: %s\n", line ? line->c_str() : "(none)");
      return -1;
    }
    ++answered;
    if (sent < calls) {
      serve.send_line(line_for(next_id++));
      ++sent;
    }
  }
  return calls / seconds_since(start);
}

struct Rate {
  double per_second = -1;
  double cpu_ms_per_call = 0;
};

Rate measured_ravelin(forge_test::ServeProcess& serve, int calls, int depth,
                      std::string (*line_for)(int) = call_line) {
  const double cpu_before = cpu_seconds(serve.pid());
  Rate rate;
  rate.per_second = ravelin_rate(serve, calls, depth, line_for);
  rate.cpu_ms_per_call = (cpu_seconds(serve.pid()) - cpu_before) * 1000 / calls;
  return rate;
}

// Fetches per second by one curl process doing `calls` transfers, each on a new connection.
Rate curl_rate(const std::string& url, int calls, int parallel, const std::string& config) {
  {
    std::ofstream out(config);
    for (int i = 0; i < calls; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> args = {
      "curl", "-s", "--no-progress-meter", "-f", "-H", "Connection: close", "-K", config};
  if (parallel > 1) {
    args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(parallel)});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double elapsed = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  return {calls / elapsed, cpu * 1000 / calls};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELIN_EXECUTABLE [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : kDefaultCalls;
  const std::string issue =
      forge_test::read_file(std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge" / "issue.json");

  FakeHttpServer forge(
      [&](const test_support::RecordedRequest&) { return FakeResponse::json(200, issue); },
      {.threads = 2});
  forge_test::TempDir home;
  forge_test::ServeProcess serve(argv[1], {{"HOME", home.path().string()},
                                           {"FORGEJO_HOST", forge.base_url()},
                                           {"RAVELIN_LOG", "warn"},
                                           {"NO_COLOR", "1"}});
  if (!serve.initialize().is_object()) {
    std::fprintf(stderr, "initialize failed:\n%s\n", serve.stderr_text().c_str());
    return 1;
  }

  const std::string url = forge.url(kTarget);
  const std::string config = (home.path() / "curl.cfg").string();
  // Warm both paths once (page cache, lazy symbol binding) before measuring.
  ravelin_rate(serve, 20, 1);
  curl_rate(url, 20, 1, config);

  // The machine is shared: rounds alternate between ravelin and curl, and each figure is the
  // median of its rounds, so a burst of outside load hits both sides alike.
  auto median = [](std::vector<Rate> rates) {
    std::ranges::sort(rates, {}, &Rate::per_second);
    return rates[rates.size() / 2];
  };
  std::vector<Rate> seq_rounds, par_rounds, curl_seq_rounds, curl_par_rounds, ping_rounds;
  const int per_round = std::max(1, calls / kRounds);
  for (int round = 0; round < kRounds; ++round) {
    seq_rounds.push_back(measured_ravelin(serve, per_round, 1));
    curl_seq_rounds.push_back(curl_rate(url, per_round, 1, config));
    par_rounds.push_back(measured_ravelin(serve, per_round, kInFlight));
    curl_par_rounds.push_back(curl_rate(url, per_round, kInFlight, config));
    ping_rounds.push_back(measured_ravelin(serve, per_round, 1, ping_line));
  }
  const Rate seq = median(seq_rounds), par = median(par_rounds);
  const Rate curl_seq = median(curl_seq_rounds), curl_par = median(curl_par_rounds);

  std::printf(
      "get_issue over stdio, %d rounds of %d calls each, median round, fake Forgejo on "
      "loopback, %ld processors\n",
      kRounds, per_round, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-14s %14s %16s %8s %16s %16s\n", "mode", "ravelin call/s", "curl new-conn/s",
              "ratio", "ravelin cpu ms", "curl cpu ms");
  for (const auto& [mode, r, c] :
       {std::tuple{"sequential", seq, curl_seq}, std::tuple{"16 in flight", par, curl_par}}) {
    std::printf("%-14s %14.0f %16.0f %7.2fx %16.3f %16.3f\n", mode, r.per_second, c.per_second,
                r.per_second / c.per_second, r.cpu_ms_per_call, c.cpu_ms_per_call);
  }
  const Rate ping = median(ping_rounds);
  std::printf(
      "for scale: sequential ping over the same stdio connection %.0f/s (%.3f ms per round "
      "trip, %.3f cpu ms)\n",
      ping.per_second, 1000 / ping.per_second, ping.cpu_ms_per_call);
  std::printf("requests seen by the fake Forgejo: %zu\n", forge.request_count());
  const int status = serve.finish();
  bool measured = true;
  for (const auto* rounds : {&seq_rounds, &par_rounds, &curl_seq_rounds, &curl_par_rounds}) {
    for (const Rate& rate : *rounds) measured = measured && rate.per_second > 0;
  }
  return measured && status == 0 ? 0 : 1;
}
