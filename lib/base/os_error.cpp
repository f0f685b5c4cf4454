#include "base/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace base {

std::string errno_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", errno_text(error_number), error_number);
}

}  // namespace base
