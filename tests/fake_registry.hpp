// A fake package registry for the update tests: it publishes one release as the executable asks
// for it, "{base}/latest/ravelin-linux-x86_64" and its ".sha256" sidecar, and records every
// request. The file helpers judge the directory an update ran in.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/fake_http_server.hpp"

namespace ravelin::testing {

inline constexpr std::string_view kAsset = "ravelin-linux-x86_64";

class FakeRegistry : public test_support::FakeHttpServer {
 public:
  static constexpr std::string_view kAssetPath = "/p/latest/ravelin-linux-x86_64";
  static constexpr std::string_view kSidecarPath = "/p/latest/ravelin-linux-x86_64.sha256";

  // `build` as the latest release, with `sidecar` beside it: by default the line sha256sum
  // writes for `build`.
  void publish(const std::string& build, std::optional<std::string> sidecar = std::nullopt);
  // What HEAD of the release answers (a date, or none).
  void answer_head(test_support::FakeResponse head);

  std::string base() const { return url("/p"); }  // what `--url` takes
  std::string asset_url() const { return url(kAssetPath); }
  std::string sidecar_url() const { return url(kSidecarPath); }
};

// An empty 200 answer carrying `last_modified`.
test_support::FakeResponse dated(std::string_view last_modified);
// "{64 lower-case hex digits}  ravelin-linux-x86_64\n"
std::string sha256_line(std::string_view build);

std::string read_file(const std::filesystem::path& path);
std::set<std::string> names_in(const std::filesystem::path& dir);
mode_t mode_of(const std::filesystem::path& path);

}  // namespace ravelin::testing
