// The credential path under load: 1,000 concurrent tool-call starts, each resolving its client
// with tkl::resolve_client (keys.json with an application login, read on the blocking pool)
// and sending one GET through it, against a server that answers every request after one
// second. Printed beside figures measured in the same run: one resolve+GET (the latency floor)
// and 1,000 concurrent GETs through fresh clients without the credential path.
// The targets: wall time <= 1.5 s, peak threads <= processors + 8, peak RSS <= 64 MiB.
// The server runs in a child process so its threads and memory are not counted here.
// Run: build/bench/creds_bench
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/runtime.hpp"
#include "http-client/http_client.hpp"
#include "rest-client/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_figures.hpp"
#include "tkl-client/resolve.hpp"

namespace {

namespace asio = boost::asio;
using bench_support::Figures;
using bench_support::PhaseMeter;
using bench_support::print_figures;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
constexpr auto kServerDelay = std::chrono::seconds(1);
// As the executable runs: one run-time thread per processor and a blocking pool of four.
constexpr std::size_t kBlockingThreads = 4;
constexpr double kTargetSeconds = 1.5;
constexpr long kExtraThreadsAllowed = 8;
constexpr double kTargetRssMiB = 64;

// One call: resolve the client (or build a bare one) and send one GET through it.
asio::awaitable<bool> call(const url::Url& base, const std::string& target, bool credentials) {
  std::optional<base::Result<forgejo::ForgejoClient>> client;
  if (credentials) {
    auto resolved = co_await tkl::resolve_client(base);
    client.emplace(std::move(resolved));
  } else {
    client.emplace(forgejo::ForgejoClient::create(forgejo::Auth::none(), base));
  }
  if (!*client) co_return false;
  http::Request request;
  request.url = target;
  auto answer = co_await (*client)->http.send(std::move(request));
  co_return answer && answer->status == 200;
}

Figures run(int count, const url::Url& base, const std::string& target, bool credentials,
            unsigned workers) {
  Figures figures;
  PhaseMeter meter;
  base::Runtime runtime(workers);  // the executable's, calls spread over its workers in turn

  const auto start = Clock::now();
  std::vector<std::future<bool>> results;
  results.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    results.push_back(
        asio::co_spawn(runtime.next_executor(), call(base, target, credentials), asio::use_future));
  }
  for (auto& result : results) {
    if (!result.get()) ++figures.failures;
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runtime.shutdown();
  meter.finish(figures);
  return figures;
}

}  // namespace

int main() {
  bench_support::raise_descriptor_limit();
  auto response = test_support::FakeResponse::json(200, "{}");
  response.delay = kServerDelay;
  bench_support::ChildServer server = bench_support::start_child_server(response);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  base::set_blocking_pool_size(kBlockingThreads);
  http::global_init();

  // A HOME of our own with an application login for the server's host key.
  const fs::path home =
      fs::temp_directory_path() / ("ravelin-creds-bench-" + std::to_string(getpid()));
  const std::string host_key = "127.0.0.1:" + std::to_string(server.port);
  fs::create_directories(home / ".local/share/tackle");
  std::ofstream(home / ".local/share/tackle/keys.json")
      << R"({"hosts": {")" << host_key
      << R"(": {"type": "Application", "name": "bench", "token": "app-token"}}})";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  const url::Url base = *url::Url::parse("http://" + host_key + "/");
  const std::string target = base.href() + "api/v1/user";

  std::printf("server delay %lld ms, %u run-time threads, blocking pool %zu, %d concurrent calls\n",
              static_cast<long long>(std::chrono::milliseconds(kServerDelay).count()), workers,
              kBlockingThreads, kCalls);
  const Figures single = run(1, base, target, true, workers);
  print_figures(44, "baseline: one resolve+GET", single, single.seconds);
  const Figures resolved = run(kCalls, base, target, true, workers);
  print_figures(44, "1000 resolve+GET, fresh client each", resolved, single.seconds);
  const Figures bare = run(kCalls, base, target, false, workers);
  print_figures(44, "1000 GETs, fresh client, no credential path", bare, single.seconds);
  std::printf(
      "targets: wall <= %.1f s (%s), peak threads <= %ld (%s), peak RSS <= %.0f MiB (%s)\n",
      kTargetSeconds, resolved.seconds <= kTargetSeconds ? "met" : "missed",
      workers + kExtraThreadsAllowed,
      resolved.peak_threads <= static_cast<long>(workers) + kExtraThreadsAllowed ? "met" : "missed",
      kTargetRssMiB, resolved.peak_rss_kib / 1024.0 <= kTargetRssMiB ? "met" : "missed");

  bench_support::stop_server(server);
  fs::remove_all(home);
  return single.failures + bare.failures + resolved.failures == 0 ? 0 : 1;
}
