// `ravelin version check`: the update check against the built-in registry, printed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "version/freshness.hpp"

namespace ravelin::version::check {

// The lines printed for one outcome, each ending in a line feed.
std::string describe(std::string_view url, const Freshness& freshness);

boost::asio::awaitable<base::Result<void>> run();

}  // namespace ravelin::version::check
