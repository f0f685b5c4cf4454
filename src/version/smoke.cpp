#include "version/smoke.hpp"

#include <signal.h>

#include <cstring>
#include <utility>

#include "base/process.hpp"
#include "version/text.hpp"

namespace ravelin::version {
namespace {

// How a child ended: "exit status: 2", "signal: 9 (SIGKILL)".
std::string describe_exit(const base::process::ExitStatus& status) {
  if (status.signal == 0) return "exit status: " + std::to_string(status.code);
  std::string text = "signal: " + std::to_string(status.signal);
  if (const char* name = ::sigabbrev_np(status.signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> verify_installed_binary(std::filesystem::path exe,
                                                                          SmokeLimits limits) {
  const std::string command = exe.string() + " --version";
  auto started = base::process::spawn({.executable = exe,
                                       .arguments = {"--version"},
                                       .environment = base::process::inherited_environment()});
  if (!started) co_return std::unexpected(std::move(started.error()).context("spawn " + command));
  auto ran = co_await base::process::run(
      std::move(*started), {.output_limit = limits.output_bytes, .timeout = limits.timeout});
  if (!ran) co_return std::unexpected(std::move(ran.error()).context("run " + command));
  if (!ran->status.success()) {
    const std::string err(trim_white_space(lossy_utf8(ran->err)));
    co_return base::fail(command + " exited with " + describe_exit(ran->status) + ": " +
                         (err.empty() ? "no stderr" : err));
  }
  std::string out(trim_white_space(lossy_utf8(ran->out)));
  if (out.empty()) {
    co_return base::fail(command + " produced no output (expected the version banner)");
  }
  co_return out;
}

}  // namespace ravelin::version
