// `ravelin version update`: replaces the running executable with the build published under
// `latest`, verified against the SHA-256 checksum published beside it before anything reaches
// the disk, then runs the new executable once to confirm that it starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "cli/cli.hpp"

namespace ravelin::version::update {

// Log target of the update's events (never shown: the version commands set up no logging).
inline constexpr std::string_view kLogTarget = "ravelin::version::update";

// The base URL of an update: `url` unless it is blank, else the built-in one. Trailing slashes
// are removed later, once the release asset is resolved.
std::string choose_base(const std::optional<std::string>& url, std::string_view built_in);
std::string_view strip_trailing_slashes(std::string_view base);

// The release is held in memory whole until its checksum is settled, so its size is bounded:
// a stripped release build is a few MiB, and this leaves it room to grow tenfold. Sanitizer
// builds are never released, but the tests update one with itself, and instrumentation makes
// it some 100 MiB.
#ifdef RAVELIN_SANITIZED_BUILD
inline constexpr std::size_t kMaxReleaseBytes = 256 * 1024 * 1024;
#else
inline constexpr std::size_t kMaxReleaseBytes = 32 * 1024 * 1024;
#endif

// GET {url} with a default client: the body of a final answer outside 400-599, at most
// kMaxReleaseBytes of it.
boost::asio::awaitable<base::Result<std::string>> download_release(std::string url);

// Fetches "{url}.sha256" and compares its digest with the download's.
boost::asio::awaitable<base::Result<void>> verify_checksum(std::string url,
                                                           std::string_view download);

boost::asio::awaitable<base::Result<void>> run(cli::UpdateArgs args);

}  // namespace ravelin::version::update
