/*
 * Gathers process figures for the benchmarks from /proc and from child processes. PhaseMeter
 * resets the peak RSS and samples this process's thread count on a background thread. When finish
 * is called, it copies the start RSS, peak threads and VmHWM peak into a Figures. ThreadSampler
 * does the same thread sampling for another pid. spawn and curl_rate run external programs.
 * start_child_server forks a fake HTTP server that lives until stop_server closes its pipe.
 */
#include "support/process_figures.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

extern char** environ;

namespace bench_support {

long status_field(const char* name) { return status_field_of("self", name); }

// std::stol skips the blanks after the colon and stops at the unit, so "VmRSS:   2048 kB" gives
// 2048. A missing field or an unreadable file gives -1.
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

// Raises the soft limit on open descriptors to the hard limit.
void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

double cpu_seconds(int pid) {
  // Fields 14 and 15 of /proc/PID/stat, counted after the command name (which may hold blanks).
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  // The +2 skips the ')' and the blank after it, so the first token is field 3. For example, 250
  // ticks of user plus system time at 100 ticks per second give 2.5 s. An unreadable file finds no
  // ')' and returns 0.
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  // Reading stops after field 15, or earlier if the fields run out.
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into args, which lives until posix_spawnp returns. argv[0] is looked up on PATH,
  // and the child gets this process's environment.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

Rate curl_rate(const std::string& url, int calls, int parallel, const std::string& config,
               const std::vector<std::string>& extra_args) {
  {
    std::ofstream out(config);
    // Writes one url/output pair per call, so curl makes `calls` requests and discards each body.
    for (int i = 0; i < calls; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  // -f turns an HTTP error status into a non-zero exit, which makes the function return the empty
  // Rate below.
  std::vector<std::string> args = {"curl", "-s", "--no-progress-meter", "-f", "-K", config};
  if (parallel > 1) {
    args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(parallel)});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(std::move(args));
  if (pid < 0) return {};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  // Gives requests per second and CPU milliseconds per request, taken from curl's own rusage. For
  // example, 1000 calls in 2 s with 0.5 s of CPU give 500 and 0.5. elapsed includes curl's
  // start-up.
  return {calls / elapsed, cpu * 1000 / calls};
}

namespace {
constexpr auto kSampleEvery = std::chrono::milliseconds(5);
}

PhaseMeter::PhaseMeter() {
  reset_peak_rss();
  start_rss_kib_ = status_field("VmRSS");
  sampler_ = std::thread([this] {
    while (sampling_) {
      // One is subtracted for the sampler thread itself, which counts among this process's
      // threads.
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

// Joins the sampler first so peak_threads_ is final. The destructor then finds the thread no
// longer joinable and skips the join.
void PhaseMeter::finish(Figures& figures) {
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
  figures.start_rss_kib = start_rss_kib_;
  figures.peak_threads = peak_threads_;
  figures.peak_rss_kib = status_field("VmHWM");
}

ThreadSampler::ThreadSampler(int pid)
    : pid_(std::to_string(pid)), peak_(status_field_of(pid_, "Threads")) {
  sampler_ = std::thread([this] {
    while (sampling_) {
      const long now = status_field_of(pid_, "Threads");
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

ThreadSampler::~ThreadSampler() { finish(); }

// Can be called again, as the destructor does, and returns the same peak.
long ThreadSampler::finish() {
  sampling_ = false;
  if (sampler_.joinable()) sampler_.join();
  return peak_;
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
  // Not inherited by the processes a benchmark spawns later: the child must see its stop pipe
  // close when this process closes it.
  if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(port_pipe[0]);
    close(stop_pipe[1]);
    {
      test_support::FakeHttpServer server(
          [response](const test_support::RecordedRequest&) { return response; });
      const std::uint16_t port = server.port();
      // The child sends its bound port over one pipe, then blocks on the stop pipe until read
      // returns 0 when the parent closes its end. Leaving the block destroys the server.
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char byte;
      while (read(stop_pipe[0], &byte, 1) > 0) {
      }
    }
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent.
    _exit(0);
  }
  close(port_pipe[1]);
  close(stop_pipe[0]);
  ChildServer server{pid, stop_pipe[1], 0};
  // A child that dies before writing its port gives a short read, and the run aborts.
  if (read(port_pipe[0], &server.port, sizeof server.port) != sizeof server.port) std::abort();
  close(port_pipe[0]);
  return server;
}

bool stop_server(ChildServer& server) {
  // Closing the write end is the child's stop signal. The result is true only if the child exited
  // with status 0.
  close(server.stop_fd);
  int status = 0;
  waitpid(server.pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench_support
