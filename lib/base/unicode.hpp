// Unicode checks on UTF-8 text, through ICU's definitions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::unicode {

// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF, nothing cut short.
bool is_valid_utf8(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD, for bytes from outside that are
// written into text which must be UTF-8.
std::string to_valid_utf8(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t c);

// Byte length of the white-space character that starts `text`, 0 when it starts with none (or
// with bytes that are not well-formed UTF-8).
std::size_t white_space_at(std::string_view text);

// `text` without the white space at either end.
std::string_view trim_white_space(std::string_view text);

// The fields of `text` between runs of white space; bytes that are not well-formed UTF-8 count
// as part of a field.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace base::unicode
