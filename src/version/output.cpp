/*
 * Writes text to standard output and flushes it at once; a short write or a failed flush becomes
 * one error naming the step.
 */
#include "version/output.hpp"

#include <cstdio>
#include <string>

namespace ravelin::version {

base::Result<void> print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::fail("write to standard output");
  }
  return {};
}

base::Result<void> print_line(std::string_view line) { return print(std::string(line) + "\n"); }

}  // namespace ravelin::version
