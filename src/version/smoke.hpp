// The smoke test of a freshly installed executable: it must start and print its banner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/report.hpp"

namespace ravelin::version {

// A banner is one line; a build writing more than this is not the one we want.
inline constexpr std::size_t kSmokeOutputLimit = 1024 * 1024;

// The update waits for the new executable without a time-out (a slow first start on a loaded
// machine is no failure); only its output is bounded, so a build that writes without end is
// killed. Tests set a time-out to show a hanging build is reported as such.
struct SmokeLimits {
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t output_bytes = kSmokeOutputLimit;  // per stream
};

// Runs `{exe} --version` (standard input closed, outputs captured, environment inherited) and
// returns its trimmed standard output. It runs on the caller's executor: the wait is through the
// reactor, so no worker is held while a slow build starts.
boost::asio::awaitable<base::Result<std::string>> verify_installed_binary(std::filesystem::path exe,
                                                                          SmokeLimits limits = {});

}  // namespace ravelin::version
