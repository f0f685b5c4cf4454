// 1,000 concurrent requests against a server that answers each after one second. The figures
// that matter: wall time against one request's latency measured in the same run (the ideal is
// a ratio near 1: nothing waits its turn), the peak thread count of this process while the
// requests run (the run-time threads only: no thread per request), and the peak resident size.
// The server runs in a child process so its threads and memory are not counted here.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "http-client/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/process_figures.hpp"

namespace {

namespace asio = boost::asio;
using bench_support::Figures;
using bench_support::PhaseMeter;
using bench_support::print_figures;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<http::Response, http::Error>;

constexpr int kRequests = 1000;
constexpr auto kServerDelay = std::chrono::seconds(1);
constexpr int kRunThreads = 2;  // one per processor on the target machine

// Runs `count` requests at once on the executable's run time of kRunThreads workers, spread
// over them in turn.
Figures run(int count, const std::string& url, bool shared_client) {
  Figures figures;
  PhaseMeter meter;
  base::Runtime runtime(kRunThreads);

  http::Client shared(http::ClientOptions{});
  const auto start = Clock::now();
  std::vector<std::future<Outcome>> results;
  results.reserve(count);
  for (int i = 0; i < count; ++i) {
    http::Request request;
    request.url = url;
    if (shared_client) {
      results.push_back(asio::co_spawn(runtime.next_executor(), shared.send(std::move(request)),
                                       asio::use_future));
    } else {
      results.push_back(asio::co_spawn(
          runtime.next_executor(),
          [request = std::move(request)]() mutable -> asio::awaitable<Outcome> {
            http::Client client(http::ClientOptions{});  // a fresh client per use
            co_return co_await client.send(std::move(request));
          },
          asio::use_future));
    }
  }
  for (auto& result : results) {
    auto outcome = result.get();
    if (!outcome || outcome->status != 200) ++figures.failures;
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runtime.shutdown();
  meter.finish(figures);
  return figures;
}

}  // namespace

int main() {
  bench_support::raise_descriptor_limit();
  auto response = test_support::FakeResponse::text(200, "ok");
  response.delay = kServerDelay;
  bench_support::ChildServer server = bench_support::start_child_server(response);
  http::global_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/issue";

  std::printf("server delay %lld ms, %d run-time threads, %d concurrent requests\n",
              static_cast<long long>(std::chrono::milliseconds(kServerDelay).count()), kRunThreads,
              kRequests);
  Figures single = run(1, url, false);
  print_figures(34, "baseline: one request", single, single.seconds);
  Figures fresh = run(kRequests, url, false);
  print_figures(34, "1000 requests, client per request", fresh, single.seconds);
  Figures shared = run(kRequests, url, true);
  print_figures(34, "1000 requests, one shared client", shared, single.seconds);

  bench_support::stop_server(server);
  return fresh.failures + shared.failures + single.failures == 0 ? 0 : 1;
}
