// The SHA-256 checksum published beside a release file: reading the digest out of the sidecar
// text, and the digest of the download in the same form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravelin::version {

// The first white-space separated token, lower-cased, when it is exactly 64 hexadecimal digits.
// Later tokens are never looked at: "file digest" holds no digest.
std::optional<std::string> first_hex_64(std::string_view text);

// Accepts a bare digest, a coreutils line ("digest  file", possibly after other lines) and a
// BSD tagged line ("SHA256 (file) = digest"), in either letter case. Returns 64 lower-case
// hexadecimal digits.
std::optional<std::string> parse_sha256_sidecar(std::string_view text);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ravelin::version
