// libFuzzer target for the checksum sidecar reader. Beyond not crashing: a digest found is 64
// lower-case hexadecimal digits that stand in the input (in some letter case), reads back as
// itself, and ASCII letter case anywhere in the input never changes the outcome.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "version/sidecar.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

void check_digest(const std::optional<std::string>& digest, std::string_view input) {
  if (!digest) return;
  require(digest->size() == 64);
  for (char c : *digest) require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  require(ascii_lower(input).find(*digest) != std::string::npos);
  require(ravelin::version::parse_sha256_sidecar(*digest) == digest);
  require(ravelin::version::first_hex_64(*digest) == digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digest = ravelin::version::parse_sha256_sidecar(text);
  check_digest(digest, text);
  require(ravelin::version::parse_sha256_sidecar(ascii_upper(text)) == digest);

  const auto first = ravelin::version::first_hex_64(text);
  check_digest(first, text);
  require(ravelin::version::first_hex_64(ascii_upper(text)) == first);
  // A digest as the first token of the text is also what the whole sidecar yields, unless an
  // "=" sends the reader to a digest after it.
  if (first && text.find('=') == std::string_view::npos) {
    require(digest == first);
  }
  return 0;
}
