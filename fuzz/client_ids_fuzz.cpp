// libFuzzer target for client_ids parsing. Beyond not crashing: a failure names a line that
// exists, and a parsed map written back as "host id" lines parses to the same map.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tkl-client/client_info.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ids = tkl::client_info::parse_client_info_file(input);
  if (!ids) {
    const std::string& message = ids.error().message();
    require(message.starts_with(tkl::kMissingClientIdError));
    const auto line = std::stoul(message.substr(tkl::kMissingClientIdError.size()));
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    require(line >= 1 && line <= lines);
    return 0;
  }
  std::string written;
  for (const auto& [host, id] : *ids) {
    require(!host.empty() && !id.empty());
    require(host.find('#') == std::string::npos && id.find('#') == std::string::npos);
    written += host + " " + id + "\n";
  }
  auto again = tkl::client_info::parse_client_info_file(written);
  require(again.has_value() && *again == *ids);
  return 0;
}
