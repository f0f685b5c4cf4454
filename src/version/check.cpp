/*
 * Runs the update check: resolves the release asset against the built-in base, reads the remote
 * freshness of its URL and prints one of three verdicts. run stops at the first failure and passes
 * it on; describe chooses the verdict.
 */
#include "version/check.hpp"

#include "version/build_info.hpp"
#include "version/output.hpp"
#include "version/registry.hpp"
#include "version/release.hpp"

namespace ravelin::version::check {

std::string describe(std::string_view url, const Freshness& freshness) {
  const std::string local = freshness.local;
  // With no usable Last-Modified the check still succeeds and says only that the remote date is
  // unknown.
  if (!freshness.remote) {
    return "Could not determine remote build date from " + std::string(url) +
           " (running: " + local + ").\n";
  }
  if (freshness.newer) {
    return "Newer build available: " + *freshness.remote + " (running: " + local +
           ")\nRun `ravelin version update` to install.\n";
  }
  return "Up to date (running: " + local + ", remote: " + *freshness.remote + ").\n";
}

boost::asio::awaitable<base::Result<void>> run() {
  // The built-in base as it is: no override here, and no trailing slash removed.
  const std::string_view base = build::UPDATE_BASE_URL;
  auto asset = resolve_release_asset(RELEASE_ASSET, base);
  if (!asset) co_return std::unexpected(std::move(asset.error()));
  const std::string url = asset_url(base, *asset);
  auto freshness = co_await fetch_remote_freshness(url);
  if (!freshness) co_return std::unexpected(std::move(freshness.error()));
  // The URL is printed through shown_url, not in the form that was fetched.
  co_return print(describe(shown_url(url), *freshness));
}

}  // namespace ravelin::version::check
