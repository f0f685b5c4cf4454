/*
 * Returns the platform's release file or a two-level report when there is none, and joins the file
 * name to a registry base as base/latest/asset.
 */
#include "version/release.hpp"

namespace ravelin::version {

base::Result<std::string_view> resolve_release_asset(std::optional<std::string_view> asset,
                                                     std::string_view base) {
  if (asset) return *asset;
  return std::unexpected(
      base::Report("no release file is defined for this operating system and processor")
          .context("no prebuilt binary published for the current platform at " +
                   std::string(base)));
}

std::string asset_url(std::string_view base, std::string_view asset) {
  std::string url(base);
  url += "/latest/";
  url += asset;
  return url;
}

}  // namespace ravelin::version
