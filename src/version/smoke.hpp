// The smoke test of a freshly installed executable: it must start and print its banner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/report.hpp"

namespace ravelin::version {

// The new executable is checked before it runs, but a build that hangs or writes without end
// must not hold the update forever: past either bound it is killed and the smoke test fails.
struct SmokeLimits {
  std::chrono::milliseconds timeout{60000};
  std::size_t output_bytes = 1024 * 1024;  // per stream
};

// How a child ended, from its wait status: "exit status: 2", "signal: 9 (SIGKILL)".
std::string describe_exit(int wait_status);

// Runs `{exe} --version` (standard input closed, outputs captured, environment inherited) and
// returns its trimmed standard output.
boost::asio::awaitable<base::Result<std::string>> verify_installed_binary(std::filesystem::path exe,
                                                                          SmokeLimits limits = {});

}  // namespace ravelin::version
