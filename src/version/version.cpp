/*
 * Dispatches the version command. A Check or Update subcommand is awaited and its result returned
 * as it is. Anything else, including no command at all, prints the single ravelin banner line.
 */
#include "version/version.hpp"

#include <string>

#include "version/build_info.hpp"
#include "version/check.hpp"
#include "version/output.hpp"
#include "version/update.hpp"

namespace ravelin::version {

boost::asio::awaitable<base::Result<void>> run(std::optional<cli::VersionCommand> command) {
  if (command && std::holds_alternative<cli::Check>(*command)) co_return co_await check::run();
  if (command && std::holds_alternative<cli::Update>(*command)) {
    co_return co_await update::run(std::get<cli::Update>(*command).args);
  }
  co_return print_line("ravelin " + std::string(build::VERSION_BANNER));
}

}  // namespace ravelin::version
