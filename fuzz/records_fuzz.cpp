// libFuzzer target for the record decoders. Every input goes to all four shapes; whatever one
// accepts is written, and the written text must decode as the same shape and write the very
// same text again (writing is a normal form), and never end in a line break.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rest-client/records.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <class Decode>
void check(std::string_view input, Decode decode) {
  auto first = decode(input);
  if (!first) return;
  const std::string text = forgejo::to_json(*first);
  require(!text.empty() && text.back() != '\n');
  auto second = decode(text);
  require(second.has_value());
  require(forgejo::to_json(*second) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, forgejo::decode_user);
  check(input, forgejo::decode_repository);
  check(input, forgejo::decode_issue);
  check(input, forgejo::decode_issue_list);
  return 0;
}
