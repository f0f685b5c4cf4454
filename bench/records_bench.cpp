// Decode + write of a list_issues page (made by records_page.mjs) with ravelin's records,
// repeated until the budget of processor time is spent. Prints "<MB of input per CPU-second>";
// with --dump, the text of one pass instead. Processor time rather than wall time, because the
// benchmark machines are shared and the wall clock counts other people's work.
// Usage: records_bench <page.json> [--dump]

#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "rest-client/records.hpp"

namespace {

constexpr double kBudgetSeconds = 2.0;
constexpr int kWarmUpPasses = 20;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: records_bench <page.json> [--dump]\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string page = text.str();
  if (argc > 2 && std::string_view(argv[2]) == "--dump") {
    std::cout << forgejo::to_json(*forgejo::decode_issue_list(page));
    return 0;
  }
  std::size_t checksum = 0;
  for (int i = 0; i < kWarmUpPasses; ++i) checksum += pass(page);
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
}
