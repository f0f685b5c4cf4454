// libFuzzer target for the keys.json reader. Beyond not crashing: a failure's message ends in
// " at line L column C" naming a place inside the input; one call's reading fails or reads
// alike, finding the same login and naming every stored one; and a store that reads is written
// in the fixed layout, which reads back to the same store and is written again byte for byte.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tkl-client/keys.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::size_t number_after(std::string_view text, std::string_view marker) {
  const auto at = text.rfind(marker);
  require(at != std::string_view::npos);
  std::size_t value = 0;
  const char* begin = text.data() + at + marker.size();
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  require(ec == std::errc());
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto keys = tkl::KeyInfo::parse(input);
  const std::string host_key = keys && !keys->hosts.empty() ? keys->hosts.begin()->first : "h";
  std::vector<std::string> stored;
  auto login = tkl::KeyInfo::parse_login(input, host_key, &stored);
  require(login.has_value() == keys.has_value());
  if (!keys) require(login.error().message() == keys.error().message());
  if (!keys) {
    const std::string& message = keys.error().message();
    const std::size_t line = number_after(message, " at line ");
    const std::size_t column = number_after(message, " column ");
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    require(line >= 1 && line <= lines);
    require(column <= input.size());
    return 0;
  }
  const auto found = keys->hosts.find(host_key);
  require(found == keys->hosts.end() ? !login->has_value() : **login == found->second);
  require(std::ranges::equal(stored, keys->hosts, {}, {}, [](const auto& e) { return e.first; }));
  const std::string written = keys->to_json();
  auto again = tkl::KeyInfo::parse(written);
  require(again.has_value());
  require(*again == *keys);
  require(again->to_json() == written);
  return 0;
}
