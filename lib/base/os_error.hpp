// Texts for errno values, in the two forms we show.
#pragma once

#include <string>

namespace base {

// The system's description alone: "No such file or directory".
std::string errno_text(int error_number);
// With the number, the form the key store's messages share with the companion client:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace base
