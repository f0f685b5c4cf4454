// libFuzzer target for the checksum sidecar reader. Beyond not crashing: a digest found is 64
// lower-case hexadecimal digits that stand in the input (in some letter case), reads back as
// itself, and ASCII letter case anywhere in the input never changes the outcome.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "version/sidecar.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_digest(const std::optional<std::string>& digest, std::string_view input) {
  if (!digest) return;
  require(digest->size() == 64);
  for (char c : *digest) require(base::ascii::is_hex(c) && base::ascii::to_lower(c) == c);
  require(base::ascii::to_lower(input).find(*digest) != std::string::npos);
  require(ravelin::version::parse_sha256_sidecar(*digest) == digest);
  require(ravelin::version::first_hex_64(*digest) == digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto digest = ravelin::version::parse_sha256_sidecar(text);
  check_digest(digest, text);
  require(ravelin::version::parse_sha256_sidecar(base::ascii::to_upper(text)) == digest);

  const auto first = ravelin::version::first_hex_64(text);
  check_digest(first, text);
  require(ravelin::version::first_hex_64(base::ascii::to_upper(text)) == first);
  // A digest as the first token of the text is also what the whole sidecar yields, unless an
  // "=" sends the reader to a digest after it.
  if (first && text.find('=') == std::string_view::npos) {
    require(digest == first);
  }
  return 0;
}
