// `version update` under what careless users and machines bring on: several updates of one
// executable at once, and an update killed at any step. The executable's place must hold the
// old build or the whole verified release at every moment, a run that reports "Updated" must
// have installed that release, and whatever a killed run leaves behind must not stop the next.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "cli_process.hpp"
#include "fake_registry.hpp"

namespace ravelin::testing {
namespace {

namespace fs = std::filesystem;
namespace process = base::process;
using std::chrono::milliseconds;

const std::string kExecutable = RAVELIN_EXECUTABLE;
const std::string kNewBanner = "ravelin 9.9.9 (0123456789ab, built 2099-01-01T00:00:00Z)";
// Large enough that concurrent runs are still downloading, writing and copying while the others
// do the same; below the release size cap of the update (32 MiB).
constexpr std::size_t kReleaseBytes = 24 * 1024 * 1024;
constexpr int kRounds = 3;
constexpr mode_t kOldMode = 0751;
// Bounds each wait for something that must happen; reached only when an update misbehaves.
constexpr milliseconds kPatience{60000};

const std::regex kStagedName(R"(ravelin\.new)");
const std::regex kTemporaryName(R"(\.ravelin\.__temp__[A-Za-z0-9]{6})");
const std::regex kProbeName(R"(\.ravelin-update-probe-[0-9]+-[0-9]+)");

// A release that starts and prints its banner, padded behind its last command with numbered
// lines, so that a torn, short or shifted copy never compares equal.
const std::string& release() {
  static const std::string bytes = [] {
    std::string text = "#!/bin/sh\necho '" + kNewBanner + "'\nexit 0\n";
    const std::string filler(64, 'x');
    for (std::size_t line = 0; text.size() < kReleaseBytes; ++line) {
      text += "# " + std::to_string(line) + " " + filler + "\n";
    }
    text.resize(kReleaseBytes);
    return text;
  }();
  return bytes;
}

// What a comparison failure shows of a file of tens of MiB: its size and digest.
std::string summary(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, sha256 " + base::to_hex(base::sha256(bytes));
}
const std::string& release_summary() {
  static const std::string text = summary(release());
  return text;
}

std::string read_to_end(base::FileDescriptor& fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Events in a directory, as inotify reports them.
class DirectoryWatch {
 public:
  struct Event {
    std::uint32_t mask;
    std::regex name;  // the whole file name
  };

  explicit DirectoryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), IN_ALL_EVENTS) < 0) {
      throw std::runtime_error("cannot watch " + dir.string());
    }
  }

  // Blocks until events matching `sequence` have happened in that order (others in between);
  // false when `timeout` passed first.
  bool wait_for(const std::vector<Event>& sequence, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    while (next < sequence.size()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < got && next < sequence.size();) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        if ((event->mask & sequence[next].mask) != 0 &&
            std::regex_match(name, sequence[next].name)) {
          ++next;
        }
      }
    }
    return true;
  }

 private:
  base::FileDescriptor fd_;
};

// A copy of the built executable in a directory of its own, updated with --force from fake
// registries that publish release().
class UpdateRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ravelin-race-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    exe_ = dir_ / "ravelin";
    staged_ = dir_ / "ravelin.new";
    old_ = read_file(kExecutable);
    const ProcessResult banner = run_process(kExecutable, {"--version"});
    ASSERT_EQ(banner.status, 0);
    old_banner_ = banner.out.substr(std::string("ravelin ").size());
    old_banner_.pop_back();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The old build alone in the directory, with a mode of its own.
  void reset() {
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    put_old_build_back();
  }
  void put_old_build_back() {
    fs::copy_file(kExecutable, exe_, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(exe_.c_str(), kOldMode), 0);
  }

  std::vector<std::string> update_args(const FakeRegistry& registry) const {
    return {"version", "update", "--url", registry.base(), "--force"};
  }

  process::Child start_update(const FakeRegistry& registry) const {
    auto child = process::spawn({.executable = exe_,
                                 .arguments = update_args(registry),
                                 .environment = process::isolated_environment()});
    if (!child) throw std::runtime_error(child.error().render());
    return std::move(*child);
  }

  // Waits for the run's end; its outputs are a few lines, so the pipes never fill.
  static ProcessResult finish(process::Child& child) {
    const auto status = child.wait_for(kPatience);
    if (!status) {
      child.kill();
      throw std::runtime_error("an update did not end");
    }
    ProcessResult result;
    result.status = status->signal == 0 ? status->code : 128 + status->signal;
    result.out = read_to_end(child.out());
    result.err = read_to_end(child.err());
    return result;
  }

  std::string updated_lines(const FakeRegistry& registry) const {
    return "Updating from " + registry.asset_url() + "\nUpdated " + exe_.string() +
           "\n  from: " + old_banner_ + "\n  to:   " + kNewBanner.substr(8) + "\n";
  }

  fs::path dir_, exe_, staged_;
  std::string old_, old_banner_;
};

// Every run waits for the checksum until all of them do, so that all write the staged file,
// copy and rename at the same moment. Each run either installs the release and says so, or fails
// with the swap's error because another run replaced the executable it had located; the file at
// the executable's place is the whole release, and nothing else is left beside it.
TEST_F(UpdateRaceTest, ConcurrentUpdatesNeverInstallATornExecutable) {
  for (const int runs : {2, 6}) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::to_string(runs) + " runs, round " + std::to_string(round));
      reset();
      // Each held checksum keeps a serving thread; two more serve the downloads.
      FakeRegistry registry(runs + 2);
      registry.publish(release());
      const std::shared_ptr<Gate> checksum = registry.hold(FakeRegistry::kSidecarPath);
      std::vector<process::Child> children;
      for (int i = 0; i < runs; ++i) children.push_back(start_update(registry));
      const bool all_waiting = checksum->wait_for_arrivals(runs, kPatience);
      checksum->open();
      ASSERT_TRUE(all_waiting);

      int updated = 0;
      for (auto& child : children) {
        const ProcessResult r = finish(child);
        if (r.status == 0) {
          ++updated;
          EXPECT_EQ(r.out, updated_lines(registry));
          EXPECT_EQ(r.err, "");
        } else {
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.out, "Updating from " + registry.asset_url() + "\n");
          EXPECT_TRUE(r.err.starts_with("Error: swap " + staged_.string() + " into place at " +
                                        exe_.string() + "\n"))
              << r.err;
        }
      }
      EXPECT_GE(updated, 1);
      EXPECT_EQ(summary(read_file(exe_)), release_summary());
      EXPECT_EQ(mode_of(exe_), kOldMode);
      EXPECT_EQ(names_in(dir_), std::set<std::string>{"ravelin"});
    }
  }
}

enum class Installed { kOld, kNew, kEither };

struct KillPoint {
  std::string step;
  // Held by the registry: the kill comes while the run waits for this answer...
  std::string_view held;
  // ...or just after the last of these events in the directory, seen in this order.
  std::vector<DirectoryWatch::Event> events;
  // What the executable's place holds afterwards: a kill between two steps of one run that
  // follow each other closely may land after the later one.
  Installed installed;
};

// A run killed at each of its steps leaves the old build or the whole release in place, only
// the files an update documents beside it, and a later run succeeds.
TEST_F(UpdateRaceTest, KilledAtAnyStepLeavesAWholeExecutable) {
  const std::regex exe_name("ravelin");
  const std::vector<KillPoint> points = {
      {"probing the directory",
       FakeRegistry::kAssetPath,
       {{IN_CREATE, kProbeName}},
       Installed::kOld},
      {"downloading", FakeRegistry::kAssetPath, {}, Installed::kOld},
      {"fetching the checksum", FakeRegistry::kSidecarPath, {}, Installed::kOld},
      {"writing the staged file", {}, {{IN_CREATE, kStagedName}}, Installed::kEither},
      {"making the staged file executable", {}, {{IN_ATTRIB, kStagedName}}, Installed::kEither},
      {"filling the temporary copy", {}, {{IN_CREATE, kTemporaryName}}, Installed::kEither},
      {"syncing the temporary copy", {}, {{IN_ATTRIB, kTemporaryName}}, Installed::kEither},
      {"renaming", {}, {{IN_CLOSE_WRITE, kTemporaryName}}, Installed::kEither},
      {"removing the staged file", {}, {{IN_MOVED_TO, exe_name}}, Installed::kNew},
      {"starting the smoke test", {}, {{IN_DELETE, kStagedName}}, Installed::kNew},
      {"running the smoke test",
       {},
       {{IN_MOVED_TO, exe_name}, {IN_OPEN, exe_name}},
       Installed::kNew},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.step);
    reset();
    FakeRegistry registry(2);
    registry.publish(release());
    std::shared_ptr<Gate> gate;
    if (!point.held.empty()) gate = registry.hold(point.held);
    DirectoryWatch watch(dir_);
    process::Child child = start_update(registry);
    const bool reached = point.events.empty() ? gate->wait_for_arrivals(1, kPatience)
                                              : watch.wait_for(point.events, kPatience);
    child.kill();
    const auto status = child.wait_for(kPatience);
    if (gate) gate->open();
    ASSERT_TRUE(reached);
    ASSERT_TRUE(status);
    // A kill that came after the run's end finds it finished, successfully.
    EXPECT_TRUE(status->signal == SIGKILL || status->success()) << status->describe();
    if (gate) {
      EXPECT_EQ(status->signal, SIGKILL);
    }

    const std::string installed = read_file(exe_);
    const bool old = installed == old_;
    if (!old) {
      EXPECT_EQ(summary(installed), release_summary());
    }
    EXPECT_NE(point.installed, old ? Installed::kNew : Installed::kOld) << "old: " << old;
    EXPECT_EQ(mode_of(exe_), kOldMode);
    std::set<std::string> leftovers = names_in(dir_);
    leftovers.erase("ravelin");
    for (const auto& name : leftovers) {
      EXPECT_TRUE(std::regex_match(name, kStagedName) || std::regex_match(name, kTemporaryName) ||
                  std::regex_match(name, kProbeName))
          << name;
    }

    // The release is no ravelin: a later run starts from the old build again.
    if (!old) put_old_build_back();
    const ProcessResult later = run_process(exe_, update_args(registry));
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, updated_lines(registry));
    EXPECT_EQ(summary(read_file(exe_)), release_summary());
    EXPECT_EQ(mode_of(exe_), kOldMode);
    // It removes its staged file and leaves the killed run's other leftovers alone.
    std::set<std::string> expected = leftovers;
    expected.erase("ravelin.new");
    expected.insert("ravelin");
    EXPECT_EQ(names_in(dir_), expected);
  }
}

}  // namespace
}  // namespace ravelin::testing
