// The ravelin executable: builds the runtime, parses the command line and runs the chosen
// command as one task, then turns its outcome into the exit status.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/report.hpp"
#include "base/runtime.hpp"
#include "cli/cli.hpp"
#include "server/forgejo_server.hpp"
#include "transport/serve.hpp"
#include "version/build_info.hpp"
#include "version/version.hpp"

namespace {

namespace asio = boost::asio;
using namespace ravelin;

// File work only (keys.json, client ids, streams the reactor refuses); it never waits long.
constexpr std::size_t kBlockingThreads = 4;
constexpr int kFailureStatus = 1;
// How long the exit waits for blocking-pool jobs still running, once the command is done.
constexpr std::chrono::seconds kPoolJoinTimeout{1};

// Joins the blocking pool unless a job in it outlasts `limit` (a read stuck on a stalled file
// system or a FIFO nobody writes to).
bool join_blocking_pool_within(std::chrono::milliseconds limit) {
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread([joined] {
    base::join_blocking_pool();
    joined->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

// Every forge connection (up to http::kMaxHostConnections per worker), every HTTP client and the
// standard streams take a descriptor each. The soft limit (often 1,024) is raised to the hard
// one, so a flood of calls waits at those caps instead of failing for want of descriptors; where
// the hard limit is too low for that, the HTTP transport says so as it starts.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit stands
}

constexpr const char* kStdoutFailed = "write to standard output";

// False when the text did not all reach the stream.
bool write_all(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

asio::awaitable<int> run(std::vector<std::string> arguments, mcp::TaskPlacement spread,
                         std::size_t workers) {
  std::vector<std::string_view> views(arguments.begin(), arguments.end());
  auto parsed = cli::parse(views, build::VERSION_BANNER);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    const bool shown = write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    if (!shown) {
      write_all(stderr, base::Report(kStdoutFailed).render());
      co_return kFailureStatus;
    }
    co_return exit->status;
  }
  const cli::Command& command = std::get<cli::Cli>(parsed).command;

  base::Result<void> outcome;
  if (const auto* version = std::get_if<cli::Version>(&command)) {
    // No logging on this path: whatever the version commands log is dropped.
    outcome = co_await version::run(version->command);
  } else {
    base::log::init_from_env();
    // The server comes first so that a bad FORGEJO_HOST is reported before any transport check.
    auto server = server::ForgejoServer::from_env();
    if (!server) {
      outcome = std::unexpected(std::move(server.error()));
    } else {
      const char* choice = std::getenv("MCP_TRANSPORT");
      if (transport::http_transport_selected(choice ? std::optional<std::string_view>(choice)
                                                    : std::nullopt)) {
        outcome = co_await transport::serve_http(std::move(*server), std::move(spread), workers);
      } else {
        outcome = co_await transport::serve(std::move(*server), std::move(spread));
      }
    }
  }
  if (!outcome) {
    write_all(stderr, outcome.error().render());
    co_return kFailureStatus;
  }
  co_return 0;
}

}  // namespace

constexpr int kHeapTopPadBytes = 16 << 20;

int main(int argc, char** argv) {
  // A client that goes away must surface as a failed write, not kill the process mid-response.
  std::signal(SIGPIPE, SIG_IGN);
  // Every tool call frees all it took (a 150 KiB answer decodes into as much again); with
  // glibc's default trimming each call hands that back to the kernel and faults it in anew,
  // which costs more than the decoding. Untouched padding is address space, not memory.
  mallopt(M_TOP_PAD, kHeapTopPadBytes);
  raise_descriptor_limit();

  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return kFailureStatus;
  }
  // Its threads start with the first file task: serving pipes may never need them.
  base::set_blocking_pool_size(kBlockingThreads);
  // libcurl's global set-up (and the TLS library pages it touches) waits for the first request:
  // start-up and idle memory pay nothing for it.

  std::vector<std::string> arguments(argv, argv + argc);
  int status = kFailureStatus;
  try {
    // The command runs on the first worker; requests that overlap others go to the next ones.
    auto spread = [&runtime] { return runtime->next_executor(); };
    status = asio::co_spawn(runtime->context(0),
                            run(std::move(arguments), spread, runtime->workers()), asio::use_future)
                 .get();
  } catch (const std::exception& e) {
    write_all(stderr, std::string("Error: ") + e.what() + "\n");
  }

  runtime->shutdown();
  if (!join_blocking_pool_within(kPoolJoinTimeout)) {
    // The stuck job would post its result into the run time, so the run time cannot be torn
    // down under it: end here, output flushed, without waiting for the job.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  runtime.reset();
  return status;
}
