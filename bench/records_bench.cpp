// Decode + write of a list_issues page (made by records_page.mjs) with ravelin's records,
// repeated until the budget of processor time is spent. Prints "<MB of input per CPU-second>";
// with --dump, the text of one pass instead; with --stats, the heap allocations and minor page
// faults of one pass (after warm-up), which is where the time of a pass goes besides parsing.
// Processor time rather than wall time, because the benchmark machines are shared and the wall
// clock counts other people's work.
// --top-pad first makes the allocator setting recommended for the server (see kTopPadBytes);
// --thread runs the passes on a second thread, as the server's workers do (glibc gives each
// thread its own arena, which trims its heap by the same rules).
// Usage: records_bench <page.json> [--dump | --stats] [--top-pad] [--thread]

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "rest-client/records.hpp"

namespace {

// Counted by the replacement operator new below.
std::size_t g_allocations = 0;
std::size_t g_allocated_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  g_allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double kBudgetSeconds = 2.0;
constexpr int kWarmUpPasses = 20;
constexpr int kStatsPasses = 10;
// glibc returns the free top of a heap to the kernel once it passes a threshold, and a pass
// frees everything it took, so by default every pass faults its output and records in afresh.
// Keeping this much free top mapped ends that for pages far larger than a list of issues.
constexpr int kTopPadBytes = 16 << 20;

std::size_t pass(const std::string& page) {
  auto issues = forgejo::decode_issue_list(page);
  if (!issues) {
    std::cerr << "page does not decode: " << issues.error().message << '\n';
    std::exit(1);
  }
  return forgejo::to_json(*issues).size();
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

int run(const std::string& page, std::string_view mode) {
  if (mode == "--dump") {
    std::cout << forgejo::to_json(*forgejo::decode_issue_list(page));
    return 0;
  }
  std::size_t checksum = 0;
  for (int i = 0; i < kWarmUpPasses; ++i) checksum += pass(page);
  if (mode == "--stats") {
    const std::size_t allocations = g_allocations, bytes = g_allocated_bytes;
    const long faults = minor_faults();
    for (int i = 0; i < kStatsPasses; ++i) checksum += pass(page);
    std::printf("%zu allocations (%zu bytes), %ld minor page faults per pass\n",
                (g_allocations - allocations) / kStatsPasses,
                (g_allocated_bytes - bytes) / kStatsPasses,
                (minor_faults() - faults) / kStatsPasses);
    return checksum == 0;
  }
  std::size_t passes = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  while (elapsed < kBudgetSeconds) {
    checksum += pass(page);
    ++passes;
    elapsed = cpu_seconds() - start;
  }
  if (checksum == 0) std::cerr << "empty output\n";
  const double mb_per_s = static_cast<double>(page.size() * passes) / 1e6 / elapsed;
  std::cout.setf(std::ios::fixed);
  std::cout.precision(1);
  std::cout << mb_per_s << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: records_bench <page.json> [--dump | --stats] [--top-pad] [--thread]\n";
    return 2;
  }
  std::string_view mode;
  bool top_pad = false, on_thread = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--top-pad") {
      top_pad = true;
    } else if (arg == "--thread") {
      on_thread = true;
    } else if (arg == "--dump" || arg == "--stats") {
      mode = arg;
    } else {
      std::cerr << "unknown option " << arg << '\n';
      return 2;
    }
  }
  if (top_pad && mallopt(M_TOP_PAD, kTopPadBytes) != 1) {
    std::cerr << "mallopt(M_TOP_PAD) failed\n";
    return 1;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string page = text.str();
  if (!on_thread) return run(page, mode);
  int status = 0;
  std::thread worker([&] { status = run(page, mode); });
  worker.join();
  return status;
}
