// Strict UTF-8 validation (no overlong forms, surrogates or values past U+10FFFF), for
// environment values that count as unset when they are not Unicode.
#pragma once

#include <string_view>

namespace ravelin {

bool is_valid_utf8(std::string_view text);

}  // namespace ravelin
