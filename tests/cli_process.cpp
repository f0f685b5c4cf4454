/*
 * Runs the executable to its end on a private io_context. The options become a base::process
 * command with an isolated environment, the run is awaited through a future, and its outcome is
 * folded into a ProcessResult.
 */
#include "cli_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "base/process.hpp"

namespace ravelin::testing {

ProcessResult run_process(const std::string& executable, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  namespace process = base::process;
  process::Command command{.executable = executable,
                           .arguments = args,
                           .program_name = options.program_name,
                           .environment = process::isolated_environment(options.env)};
  // Always a pipe, even when empty: the executable's stdio behaves differently on /dev/null.
  process::RunOptions run{.input = options.input, .timeout = options.timeout};
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, process::run(std::move(command), std::move(run)),
                                    boost::asio::use_future);
  io.run();
  auto output = done.get();
  // Failing to spawn the child, or its time-out, surfaces as an exception carrying the rendered
  // error.
  if (!output) throw std::runtime_error(output.error().render());
  const auto& status = output->status;
  // A death by signal maps to 128 + the signal number, as a shell reports it; e.g. SIGKILL (9)
  // gives 137.
  return {status.signal == 0 ? status.code : 128 + status.signal, std::move(output->out),
          std::move(output->err)};
}

}  // namespace ravelin::testing
