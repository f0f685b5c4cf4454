// Results of the version commands go to standard output, one line at a time, and are flushed
// at once: an update prints its first line before the network is touched.
#pragma once

#include <string_view>

#include "base/report.hpp"

namespace ravelin::version {

// `text` exactly as given.
base::Result<void> print(std::string_view text);
// `line` and a line feed.
base::Result<void> print_line(std::string_view line);

}  // namespace ravelin::version
