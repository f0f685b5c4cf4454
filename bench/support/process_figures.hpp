// Shared by the whole-process concurrency benchmarks: a slow fake server in a child process (so
// its threads and memory are not counted) and readings of this process's own figures.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace bench_support {

// A field of /proc/self/status in its own unit (kB for memory), or -1.
long status_field(const char* name);
// The same for another process ("self" is this one).
long status_field_of(const std::string& pid, const char* name);
// Hands freed memory back and starts the next phase's VmHWM from the resident size.
void reset_peak_rss();
void raise_descriptor_limit();

// What one phase of a concurrency benchmark measured.
struct Figures {
  double seconds = 0;
  int failures = 0;
  long peak_threads = 0;
  long start_rss_kib = 0;  // resident before the phase: heap kept from earlier phases
  long peak_rss_kib = 0;
};

// User + system CPU seconds process `pid` has used so far, all its threads.
double cpu_seconds(int pid);

// posix_spawnp with this process's environment; -1 when it could not start.
pid_t spawn(std::vector<std::string> args);

// Calls per second, and CPU per call of the side that made them.
struct Rate {
  double per_second = -1;  // -1: not measured (a failure)
  double cpu_ms_per_call = 0;
};

// One curl process doing `calls` transfers of `url`, `parallel` at a time (over kept-alive
// connections unless `extra_args` says otherwise); its config file is written to `config`.
Rate curl_rate(const std::string& url, int calls, int parallel, const std::string& config,
               const std::vector<std::string>& extra_args = {});

// Measures one phase: construct it before the phase starts its threads, `finish` after they
// have joined. Samples the thread count (not counting its own sampler) every few milliseconds.
class PhaseMeter {
 public:
  PhaseMeter();
  ~PhaseMeter();
  PhaseMeter(const PhaseMeter&) = delete;
  PhaseMeter& operator=(const PhaseMeter&) = delete;
  // Fills the thread and memory figures of `figures`.
  void finish(Figures& figures);

 private:
  long start_rss_kib_;
  std::atomic<bool> sampling_{true};
  std::atomic<long> peak_threads_{0};
  std::thread sampler_;
};

// The peak thread count of another process, sampled every 2 ms from construction to `finish`.
class ThreadSampler {
 public:
  explicit ThreadSampler(int pid);
  ~ThreadSampler();
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;
  long finish();

 private:
  std::string pid_;
  std::atomic<bool> sampling_{true};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// One line: label, wall time, ratio to `baseline_seconds`, threads, memory, failures.
void print_figures(int label_width, const char* label, const Figures& figures,
                   double baseline_seconds);

struct ChildServer {
  pid_t pid = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;
};

// Forks a FakeHttpServer answering every request with `response` (its delay included). Call
// before this process starts any thread.
ChildServer start_child_server(test_support::FakeResponse response);
// Closes the child's stop pipe and waits for it; false when it did not exit cleanly.
bool stop_server(ChildServer& server);

}  // namespace bench_support
