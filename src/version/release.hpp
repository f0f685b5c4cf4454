// The registry coordinates of this build: which release file is published for the platform it
// was built for, and where.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"

namespace ravelin::version {

// The release file name for the build platform; absent where none is published.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::optional<std::string_view> RELEASE_ASSET = "ravelin-linux-x86_64";
#else
inline constexpr std::optional<std::string_view> RELEASE_ASSET = std::nullopt;
#endif

// `asset`, or "no prebuilt binary published for the current platform at {base}".
base::Result<std::string_view> resolve_release_asset(std::optional<std::string_view> asset,
                                                     std::string_view base);

// "{base}/latest/{asset}"
std::string asset_url(std::string_view base, std::string_view asset);

}  // namespace ravelin::version
