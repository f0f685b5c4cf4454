// 1,000 concurrent get_issue tool calls through the built `ravelin serve` over stdio, against a
// fake Forgejo (a child process) that answers every request after one second, with an
// application login in keys.json so every call takes the credential path. Printed beside one
// call measured the same way in the same run (the latency floor). Figures are the server
// process's own: wall time from the first request line to the last answer, peak thread count
// (sampled every 2 ms) and peak resident memory (VmHWM).
// Targets: wall <= 1.5 s, peak threads <= processors + 8, peak RSS <= 64 MiB.
//
// Usage: tool_calls_bench RAVELIN_EXECUTABLE [CALLS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "forge_serve_process.hpp"
#include "support/process_figures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_support::Figures;

constexpr int kDefaultCalls = 1000;
constexpr auto kServerDelay = std::chrono::seconds(1);
constexpr double kTargetSeconds = 1.5;
constexpr long kExtraThreadsAllowed = 8;
constexpr double kTargetRssMiB = 64;

long status_field(int pid, const char* name) {
  return bench_support::status_field_of(std::to_string(pid), name);
}

std::string call_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_issue","arguments":)"
         R"({"owner":"octo","repo":"hello-world","index":7}}})";
}

Figures run(const char* executable, int calls, const forge_test::ServeProcess::Environment& env) {
  Figures figures;
  forge_test::ServeProcess serve(executable, env);
  if (!serve.initialize().is_object()) {
    std::fprintf(stderr, "initialize failed:\n%s\n", serve.stderr_text().c_str());
    figures.failures = calls;
    return figures;
  }
  figures.start_rss_kib = status_field(serve.pid(), "VmRSS");
  bench_support::ThreadSampler threads(serve.pid());

  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) serve.send_line(call_line(i + 1));
  for (int answered = 0; answered < calls; ++answered) {
    auto line = serve.read_line(forge_test::ServeProcess::kResponseDeadline);
    if (!line) {
      figures.failures += calls - answered;
      break;
    }
    if (line->find(R"("result")") == std::string::npos) ++figures.failures;
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.peak_rss_kib = status_field(serve.pid(), "VmHWM");
  figures.peak_threads = threads.finish();
  if (serve.finish() != 0) ++figures.failures;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELIN_EXECUTABLE [CALLS]\n", argv[0]);
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : kDefaultCalls;
  bench_support::raise_descriptor_limit();
  auto response = test_support::FakeResponse::json(
      200,
      forge_test::read_file(std::filesystem::path(RAVELIN_TESTDATA_DIR) / "forge" / "issue.json"));
  response.delay = kServerDelay;
  bench_support::ChildServer server = bench_support::start_child_server(response);

  forge_test::TempDir home;
  const std::string host_key = "127.0.0.1:" + std::to_string(server.port);
  std::filesystem::create_directories(home.path() / ".local/share/tackle");
  std::ofstream(home.path() / ".local/share/tackle/keys.json")
      << R"({"hosts": {")" << host_key
      << R"(": {"type": "Application", "name": "bench", "token": "app-token"}}})";
  const forge_test::ServeProcess::Environment env = {{"HOME", home.path().string()},
                                                     {"FORGEJO_HOST", "http://" + host_key},
                                                     {"RAVELIN_LOG", "warn"},
                                                     {"NO_COLOR", "1"}};

  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf(
      "server delay %lld ms, %ld processors, get_issue over stdio with an application "
      "login\n",
      static_cast<long long>(std::chrono::milliseconds(kServerDelay).count()), processors);
  const Figures single = run(argv[1], 1, env);
  bench_support::print_figures(36, "baseline: one call", single, single.seconds);
  const Figures many = run(argv[1], calls, env);
  const std::string label = std::to_string(calls) + " concurrent calls";
  bench_support::print_figures(36, label.c_str(), many, single.seconds);
  std::printf("targets: wall <= %.1f s (%s), peak threads <= %ld (%s), peak RSS <= %.0f MiB (%s)\n",
              kTargetSeconds, many.seconds <= kTargetSeconds ? "met" : "missed",
              processors + kExtraThreadsAllowed,
              many.peak_threads <= processors + kExtraThreadsAllowed ? "met" : "missed",
              kTargetRssMiB, many.peak_rss_kib / 1024.0 <= kTargetRssMiB ? "met" : "missed");
  const bool stopped = bench_support::stop_server(server);
  return single.failures + many.failures == 0 && stopped ? 0 : 1;
}
