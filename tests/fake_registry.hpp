// A fake package registry for the update tests: it publishes one release as the executable asks
// for it, "{base}/latest/ravelin-linux-x86_64" and its ".sha256" sidecar, and records every
// request. Its answers can be held at a gate, so that a test knows where an update stands: every
// run of a race waits at the same point until all have reached it, or a run is killed while it
// waits. The file helpers judge the directory an update ran in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/fake_http_server.hpp"

namespace ravelin::testing {

inline constexpr std::string_view kAsset = "ravelin-linux-x86_64";

// Requests arrive at a gate and wait there until it opens; once open it stays open.
class Gate {
 public:
  // Blocks until `count` requests have arrived in all; false when `timeout` passed first.
  bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout) const;
  void open();
  // For the server's thread: counts the arrival and waits until the gate is open.
  void pass();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t arrivals_ = 0;
  bool open_ = false;
};

class FakeRegistry : public test_support::FakeHttpServer {
 public:
  static constexpr std::string_view kAssetPath = "/p/latest/ravelin-linux-x86_64";
  static constexpr std::string_view kSidecarPath = "/p/latest/ravelin-linux-x86_64.sha256";

  // Each held answer keeps one of the `threads` serving threads waiting at its gate.
  explicit FakeRegistry(int threads = 1);
  // Opens every gate, so that no serving thread is left waiting at one.
  ~FakeRegistry();

  // `build` as the latest release, with `sidecar` beside it: by default the line sha256sum
  // writes for `build`. Routes set on the server take precedence over these answers.
  void publish(const std::string& build, std::optional<std::string> sidecar = std::nullopt);
  // From now on, answers to GET `target` (a published path) wait at the returned gate.
  std::shared_ptr<Gate> hold(std::string_view target);
  // What HEAD of the release answers (a date, or none).
  void answer_head(test_support::FakeResponse head);

  std::string base() const { return url("/p"); }  // what `--url` takes
  std::string asset_url() const { return url(kAssetPath); }
  std::string sidecar_url() const { return url(kSidecarPath); }

 private:
  // Shared with the handler, which the server may still run while this object is destroyed.
  struct Published {
    std::mutex mutex;
    std::map<std::string, test_support::FakeResponse, std::less<>> answers;
    std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates;
  };
  std::shared_ptr<Published> published_ = std::make_shared<Published>();
};

// An empty 200 answer carrying `last_modified`.
test_support::FakeResponse dated(std::string_view last_modified);
// "{64 lower-case hex digits}  ravelin-linux-x86_64\n"
std::string sha256_line(std::string_view build);

std::string read_file(const std::filesystem::path& path);
std::set<std::string> names_in(const std::filesystem::path& dir);
mode_t mode_of(const std::filesystem::path& path);

}  // namespace ravelin::testing
