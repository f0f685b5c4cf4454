// Text rules shared by the update check and the self-update: Unicode white space (base's
// White_Space rules, as command-line values and checksum files may carry any of it) and the
// decoding of a downloaded body into UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace ravelin::version {

using base::unicode::trim_white_space;
using base::unicode::white_space_at;

// The charset named by a Content-Type value ("text/plain; charset=utf-16le"), if any.
std::optional<std::string> charset_of(std::string_view content_type);

// UTF-8 text with its malformed sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A body as UTF-8: a byte-order mark decides first, then `charset` when the converter library
// knows it, else UTF-8; malformed sequences become U+FFFD.
std::string decode_body(std::string_view body, std::optional<std::string_view> charset);

}  // namespace ravelin::version
