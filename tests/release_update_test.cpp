// The release asset as cmake/release-asset.cmake writes it for publication (stripped executable
// and sha256sum sidecar), served by a fake package registry that dates it after this build:
// `version update` run from a copy of this build (the older one) must install exactly that
// asset, keep the old file's mode, leave nothing else behind, and refuse a swapped asset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli_process.hpp"
#include "fake_registry.hpp"

namespace ravelin::testing {
namespace {

namespace fs = std::filesystem;

const std::string kExecutable = RAVELIN_EXECUTABLE;
// Far after any build time of this executable, so the registry's build counts as newer.
constexpr std::string_view kLater = "Fri, 01 Jan 2100 00:00:00 GMT";

class ReleaseUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("ravelin-release-update-" + std::to_string(getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_ / "bin");
    const ProcessResult made =
        run_process(RAVELIN_CMAKE_COMMAND,
                    {"-DEXECUTABLE=" + kExecutable, "-DOUTDIR=" + (scratch_ / "published").string(),
                     "-DSTRIP=" RAVELIN_STRIP, "-P", RAVELIN_RELEASE_ASSET_SCRIPT});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    asset_ = read_file(scratch_ / "published" / kAsset);
    sidecar_ = read_file(scratch_ / "published" / (std::string(kAsset) + ".sha256"));
    ASSERT_GT(asset_.size(), 0u);

    installed_ = scratch_ / "bin" / "ravelin";
    fs::copy_file(kExecutable, installed_);
    fs::permissions(installed_, fs::perms(0750));
    old_ = read_file(installed_);
    ASSERT_NE(old_, asset_) << "the published asset must differ from the old build (stripped)";
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Publishes `asset` with the sidecar written for the genuine one.
  void publish(FakeRegistry& registry, const std::string& asset) {
    registry.publish(asset, sidecar_);
    registry.answer_head(dated(kLater));
  }

  fs::path scratch_, installed_;
  std::string asset_, sidecar_, old_;
};

TEST_F(ReleaseUpdate, InstallsThePublishedAssetOverAnOlderBuild) {
  FakeRegistry registry;
  publish(registry, asset_);
  const ProcessResult update =
      run_process(installed_.string(), {"version", "update", "--url", registry.base()});
  ASSERT_EQ(update.status, 0) << update.out << update.err;

  const ProcessResult banner = run_process(kExecutable, {"--version"});
  const std::string old_banner = banner.out.substr(std::string("ravelin ").size());
  EXPECT_EQ(update.out, "Updating from " + registry.asset_url() + "\nUpdated " +
                            installed_.string() + "\n  from: " + old_banner +
                            "  to:   " + old_banner);
  EXPECT_EQ(read_file(installed_), asset_);
  EXPECT_EQ(mode_of(installed_), 0750u);
  EXPECT_EQ(names_in(scratch_ / "bin"), std::set<std::string>{"ravelin"});
  const ProcessResult installed = run_process(installed_.string(), {"--version"});
  EXPECT_EQ(installed.status, 0);
  EXPECT_EQ(installed.out, banner.out);
}

TEST_F(ReleaseUpdate, RefusesAnAssetThatDoesNotMatchItsSidecar) {
  std::string swapped = asset_;
  swapped[swapped.size() / 2] ^= 0x01;
  FakeRegistry registry;
  publish(registry, swapped);
  const ProcessResult update =
      run_process(installed_.string(), {"version", "update", "--url", registry.base()});
  EXPECT_EQ(update.status, 1);
  EXPECT_NE(update.err.find("checksum mismatch: expected " + sidecar_.substr(0, 64)),
            std::string::npos)
      << update.err;
  EXPECT_EQ(read_file(installed_), old_);
  EXPECT_EQ(names_in(scratch_ / "bin"), std::set<std::string>{"ravelin"});
}

}  // namespace
}  // namespace ravelin::testing
