// The smoke test of a freshly installed executable: it must start and print its banner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "base/report.hpp"

namespace ravelin::version {

// How a child ended, from its wait status: "exit status: 2", "signal: 9 (SIGKILL)".
std::string describe_exit(int wait_status);

// Runs `{exe} --version` (standard input closed, outputs captured, environment inherited) and
// returns its trimmed standard output.
boost::asio::awaitable<base::Result<std::string>> verify_installed_binary(
    std::filesystem::path exe);

}  // namespace ravelin::version
