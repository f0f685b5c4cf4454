// Requests per second for N pipelined `tools/list` requests over one stdio-like connection: the
// protocol core and the stdio transport serve a pipe pair in this process on the executable's
// run time (two workers, each with an io_context of its own, the connection on the first), a
// feeder thread writes all requests, a reader thread counts the response lines.
// Baseline, measured in the same run with the same feeder and reader: `cat` passing the same
// lines through the same pipes, the floor for moving these bytes at all.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "mcp/stdio.hpp"
#include "mcp/testing/fake_handler.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultRequests = 100000;
constexpr int kRounds = 5;      // the median round is reported
constexpr int kRunThreads = 2;  // one per processor on the target machine
constexpr double kTargetPerSecond = 50000;

std::string payload(std::size_t requests) {
  std::string out =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n";
  for (std::size_t i = 1; i <= requests; ++i) {
    out += R"({"jsonrpc":"2.0","id":)";
    out += std::to_string(i);
    out += R"(,"method":"tools/list"})";
    out += '\n';
  }
  return out;
}

struct Pumped {
  double seconds;
  std::size_t lines;
  std::size_t bytes;
};

// Writes `data` to `write_fd` (then closes it) while counting lines read back from `read_fd`
// until `lines` have arrived or the stream ends.
Pumped pump(int write_fd, int read_fd, const std::string& data, std::size_t lines) {
  auto start = Clock::now();
  std::thread feeder([&] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(write_fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(write_fd);
  });
  std::size_t seen = 0, bytes = 0;
  std::vector<char> buffer(1 << 16);
  while (seen < lines) {
    ssize_t n = ::read(read_fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
    seen += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
  }
  auto end = Clock::now();
  feeder.join();
  return {std::chrono::duration<double>(end - start).count(), seen, bytes};
}

Pumped run_cat(const std::string& data, std::size_t lines) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char arg0[] = "cat";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Pumped result = pump(in[1], out[0], data, lines);
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return result;
}

Pumped run_server(const std::string& data, std::size_t lines) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  base::Runtime runtime(kRunThreads);
  mcp::ServeOptions options;
  options.spread = [&runtime] { return runtime.next_executor(); };
  auto served = asio::co_spawn(runtime.context(0),
                               mcp::serve_fds(std::make_shared<const mcp::testing::FakeHandler>(),
                                              in[0], out[1], std::move(options)),
                               asio::use_future);
  Pumped result = pump(in[1], out[0], data, lines);
  if (!served.get()) std::abort();
  runtime.shutdown();
  ::close(in[0]);
  ::close(out[1]);
  ::close(out[0]);
  return result;
}

Pumped median(std::vector<Pumped> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Pumped& a, const Pumped& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultRequests;
  std::string data = payload(requests);
  std::size_t lines = requests + 1;  // the initialize answer too

  std::vector<Pumped> cat_runs, server_runs;
  for (int round = 0; round < kRounds; ++round) {
    cat_runs.push_back(run_cat(data, lines));
    server_runs.push_back(run_server(data, lines));
  }
  Pumped cat = median(cat_runs);
  Pumped server = median(server_runs);
  if (cat.lines != lines || server.lines != lines) {
    std::printf("incomplete: cat %zu lines, server %zu lines of %zu\n", cat.lines, server.lines,
                lines);
    return 1;
  }
  double cat_rate = static_cast<double>(requests) / cat.seconds;
  double server_rate = static_cast<double>(requests) / server.seconds;
  std::printf("pipelined tools/list, %zu requests over one connection, median of %d rounds\n",
              requests, kRounds);
  std::printf("  baseline cat (lines echoed through a pipe): %10.0f lines/s   %.3f s\n", cat_rate,
              cat.seconds);
  std::printf(
      "  mcp core + stdio transport (fake tools):    %10.0f requests/s %.3f s  %.1f MB out\n",
      server_rate, server.seconds, static_cast<double>(server.bytes) / 1e6);
  // The verdict line carries the figure it judges: a table built from verdict lines alone
  // must not show the ratio to cat (a tiny number, cat only copies bytes) without it.
  std::printf("  mcp core + stdio: %.0f requests/s, %.4fx cat   (target >= %.0f requests/s: %s)\n",
              server_rate, server_rate / cat_rate, kTargetPerSecond,
              server_rate >= kTargetPerSecond ? "met" : "missed");
  return 0;
}
