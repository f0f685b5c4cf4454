// `ravelin version [show | check | update]`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "base/report.hpp"
#include "cli/cli.hpp"

namespace ravelin::version {

// Prints the outcome on standard output; an absent command means Show.
boost::asio::awaitable<base::Result<void>> run(std::optional<cli::VersionCommand> command);

}  // namespace ravelin::version
