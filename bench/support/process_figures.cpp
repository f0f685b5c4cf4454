#include "support/process_figures.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench_support {

long status_field(const char* name) { return status_field_of("self", name); }

long status_field_of(const std::string& pid, const char* name) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

void reset_peak_rss() {
  // Memory freed by an earlier phase goes back first, so each phase's peak is its own.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {
constexpr auto kSampleEvery = std::chrono::milliseconds(5);
}

PhaseMeter::PhaseMeter() {
  reset_peak_rss();
  start_rss_kib_ = status_field("VmRSS");
  sampler_ = std::thread([this] {
    while (sampling_) {
      const long now = status_field("Threads") - 1;
      if (now > peak_threads_) peak_threads_ = now;
      std::this_thread::sleep_for(kSampleEvery);
    }
  });
}

PhaseMeter::~PhaseMeter() {
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
}

void PhaseMeter::finish(Figures& figures) {
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
  figures.start_rss_kib = start_rss_kib_;
  figures.peak_threads = peak_threads_;
  figures.peak_rss_kib = status_field("VmHWM");
}

void print_figures(int label_width, const char* label, const Figures& figures,
                   double baseline_seconds) {
  std::printf(
      "%-*s %7.3f s  %5.2fx baseline  peak threads %2ld  peak RSS %6.1f MiB (from %5.1f)"
      "  failures %d\n",
      label_width, label, figures.seconds, figures.seconds / baseline_seconds, figures.peak_threads,
      figures.peak_rss_kib / 1024.0, figures.start_rss_kib / 1024.0, figures.failures);
}

ChildServer start_child_server(test_support::FakeResponse response) {
  int port_pipe[2];
  int stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    {
      test_support::FakeHttpServer server(
          [response](const test_support::RecordedRequest&) { return response; });
      const std::uint16_t port = server.port();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      while (read(stop_pipe[0], &byte, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  ChildServer server{pid, stop_pipe[1], 0};
  if (read(port_pipe[0], &server.port, sizeof server.port) != sizeof server.port) std::abort();
  close(port_pipe[0]);
  return server;
}

bool stop_server(ChildServer& server) {
  close(server.stop_fd);
  int status = 0;
  waitpid(server.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench_support
