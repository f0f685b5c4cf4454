// Input preparation before the URL state machine runs. Internal to the url library.
#pragma once

#include <string>
#include <string_view>

namespace url::detail {

// Trims leading and trailing C0 controls and spaces, removes tabs and newlines, and replaces
// ill-formed UTF-8 by U+FFFD. Returns a view of `input` when nothing inside changes, else of
// `storage`, which it fills.
std::string_view prepare_input(std::string_view input, std::string& storage);

}  // namespace url::detail
