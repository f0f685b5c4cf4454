#include "version/version.hpp"

#include <cstdio>
#include <string>

#include "version/build_info.hpp"

namespace ravelin::version {

boost::asio::awaitable<base::Result<void>> run(std::optional<cli::VersionCommand> command) {
  if (!command || std::holds_alternative<cli::Show>(*command)) {
    const std::string line = "ravelin " + std::string(build::VERSION_BANNER) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      co_return base::fail("failed to write the version banner to standard output");
    }
    co_return base::Result<void>{};
  }
  const char* name =
      std::holds_alternative<cli::Check>(*command) ? "version check" : "version update";
  co_return base::fail(std::string("`ravelin ") + name + "` is not available in this build yet");
}

}  // namespace ravelin::version
