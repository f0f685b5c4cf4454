// Runs the built executable to its end through base::process: feeds the whole input, closes
// it, and collects both outputs and the exit status.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace ravelin::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // argv[0] as the child sees it; the executable path when empty.
  std::string program_name;
  // Set in the child's environment, over base::process::isolated_environment: nothing else of
  // the test's environment leaks into the child.
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;
  std::chrono::milliseconds timeout{30000};
};

// Throws when the child cannot be run or does not finish within the time-out.
ProcessResult run_process(const std::string& executable, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace ravelin::testing
