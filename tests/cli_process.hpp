// Runs the built executable with pipes on its three standard streams: feeds the whole input,
// closes it, and collects both outputs and the exit status.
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
  // Set in the child's environment; values of the ravelin variables not listed here are removed,
  // so the caller's environment never leaks into a test.
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;
  std::chrono::milliseconds timeout{30000};
};

ProcessResult run_process(const std::string& executable, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace ravelin::testing
