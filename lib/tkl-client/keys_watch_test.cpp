/*
 * Tests the kept-reading cache against real files in a temporary home directory. Each test builds
 * a Home, writes keys.json, reads it through KeysWatch::read as a tool call would, changes the
 * file system, and checks whether kept still returns the old reading. Once a reading is dropped,
 * the next read must find the new content and be kept again. The cases cover the file and each
 * directory on its path, unrelated files nearby, a missing file, paths that cannot be watched, and
 * a different location.
 */
#include "tkl-client/keys_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tkl-client/test_support.hpp"

namespace tkl {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// The token is spliced into the JSON without escaping, so callers pass plain tokens only.
std::string store_with(std::string_view token) {
  return R"({"hosts": {"forge.test": {"type": "Application", "name": "n", "token": ")" +
         std::string(token) + R"("}}})";
}

// A home directory of its own, its keys.json, and a watch reading it as a tool call would.
struct Home {
  TempDir dir;
  Environment env;
  KeysLocation location;
  KeysWatch watch;

  // HOME and the location's home are the same absolute path, and XDG_DATA_HOME is unset on both
  // sides, so read's equality checks pass and it sets watches.
  Home() {
    env.home = dir.path().string();
    location.home = env.home;
  }
  fs::path data() const { return dir.path() / ".local/share/tackle"; }
  fs::path file() const { return data() / "keys.json"; }

  // The token the store holds for forge.test, "" for an empty store, "error" for a failure.
  static std::string token_of(const KeysReading& reading) {
    // A missing file reads as the empty store, which has no forge.test host, so it yields ""
    // rather than "error".
    if (!reading.keys) return "error";
    auto found = reading.keys->hosts.find("forge.test");
    return found == reading.keys->hosts.end() ? "" : found->second.token();
  }
  std::string read() { return token_of(*watch.read(env, location)); }
  // The kept reading's token, or nullopt when none is kept.
  std::optional<std::string> kept() {
    auto reading = watch.kept(location);
    if (!reading) return std::nullopt;
    return token_of(*reading);
  }
};

// Each case starts from a fresh Home with "old0" kept. The change must drop the reading before any
// new read, and the reading that follows must be kept again.
TEST(KeysWatch, EveryWayOfChangingTheFileOrItsPathDropsTheKeptReading) {
  struct Case {
    std::string name;
    std::function<void(Home&)> change;
    std::string expected;  // what the next read finds
  };
  const std::vector<Case> cases = {
      // Same size, within the same clock tick: no time stamp or size comparison would see it.
      {"rewritten in place", [](Home& h) { write_text(h.file(), store_with("new1")); }, "new1"},
      {"replaced by a rename",
       [](Home& h) {
         write_text(h.data() / ".keys.json.tmp", store_with("new2"));
         fs::rename(h.data() / ".keys.json.tmp", h.file());
       },
       "new2"},
      {"removed", [](Home& h) { fs::remove(h.file()); }, ""},
      {"permissions changed",
       [](Home& h) { fs::permissions(h.file(), fs::perms::owner_read | fs::perms::owner_write); },
       "old0"},
      {"written through a hard link elsewhere",
       [](Home& h) {
         // The link sits outside the watched directories, so only the watch on the shared inode
         // itself can report this write.
         fs::create_hard_link(h.file(), h.dir.path() / "link");
         write_text(h.dir.path() / "link", store_with("new3"));
       },
       "new3"},
      {"data directory swapped",
       [](Home& h) {
         // The old data directory's watch reports the move, and write_text then creates a new
         // directory at the same path.
         fs::rename(h.data(), h.data().parent_path() / "old");
         write_text(h.file(), store_with("new4"));
       },
       "new4"},
      {"an ancestor directory swapped",
       [](Home& h) {
         // Renaming .local is an event on HOME's watch for its next path part, ".local".
         fs::rename(h.dir.path() / ".local", h.dir.path() / ".local-old");
         write_text(h.file(), store_with("new5"));
       },
       "new5"},
  };
  for (const Case& c : cases) {
    Home home;
    write_text(home.file(), store_with("old0"));
    EXPECT_EQ(home.read(), "old0") << c.name;
    EXPECT_EQ(home.kept(), "old0") << c.name;
    c.change(home);
    EXPECT_EQ(home.kept(), std::nullopt) << c.name;
    EXPECT_EQ(home.read(), c.expected) << c.name;
    EXPECT_EQ(home.kept(), c.expected) << c.name;
  }
}

TEST(KeysWatch, OtherFilesBesideThePathLeaveTheReadingKept) {
  Home home;
  write_text(home.file(), store_with("old0"));
  home.read();
  // These are entries of watched directories but not the next path part ("keys.json" or "tackle"),
  // so relevant ignores them.
  write_text(home.data() / "other.json", "{}");
  write_text(home.dir.path() / ".local/share/other/file", "x");
  fs::create_directories(home.dir.path() / "elsewhere");
  write_text(home.data() / "keys.json.lock", "");
  EXPECT_EQ(home.kept(), "old0");
}

TEST(KeysWatch, AMissingFileIsKeptAsMissingUntilItOrADirectoryOnItsPathAppears) {
  Home home;
  EXPECT_EQ(home.read(), "");
  ASSERT_TRUE(home.watch.kept(home.location));
  EXPECT_TRUE(home.watch.kept(home.location)->missing);
  // Watches stopped at HOME, the first directory with an absent entry. Creating .local is that
  // entry appearing.
  fs::create_directories(home.dir.path() / ".local");
  EXPECT_EQ(home.kept(), std::nullopt);
  // The new read watches down to the now-missing .local/share and is kept as missing again.
  EXPECT_EQ(home.read(), "");
  write_text(home.file(), store_with("new0"));  // makes the rest of the path too
  EXPECT_EQ(home.kept(), std::nullopt);
  EXPECT_EQ(home.read(), "new0");
  EXPECT_FALSE(home.watch.kept(home.location)->missing);
}

TEST(KeysWatch, KeepsNothingItCannotWatchSoundly) {
  struct Case {
    std::string name;
    std::function<void(Home&)> arrange;
  };
  const std::vector<Case> cases = {
      {"keys.json a symbolic link",
       [](Home& h) {
         write_text(h.dir.path() / "real.json", store_with("old0"));
         fs::create_directories(h.data());
         fs::create_symlink(h.dir.path() / "real.json", h.file());
       }},
      {"a directory on the path a symbolic link",
       [](Home& h) {
         write_text(h.dir.path() / "real/tackle/keys.json", store_with("old0"));
         fs::create_directories(h.dir.path() / ".local");
         fs::create_directory_symlink(h.dir.path() / "real", h.dir.path() / ".local/share");
       }},
      {"a relative HOME",
       [](Home& h) {
         write_text(h.file(), store_with("old0"));
         // Watches::open rejects a relative path, so nothing is kept even though the read
         // succeeds.
         h.env.home = h.location.home = fs::relative(h.dir.path()).string();
       }},
      {"no HOME (the password database decides)",
       [](Home& h) {
         // With the location's home unset, read sets no watches.
         write_text(h.file(), store_with("old0"));
         h.env.passwd_home = h.env.home;
         h.env.home.reset();
         h.location.home.reset();
       }},
      {"a store that does not read",
       [](Home& h) { write_text(h.file(), R"({"hosts": {"forge.test": {"type": "Basic"}}})"); }},
  };
  for (const Case& c : cases) {
    Home home;
    c.arrange(home);
    const std::string first = home.read();
    // A case's first read either loads the store or fails; neither outcome may be kept.
    EXPECT_TRUE(first == "old0" || first == "error") << c.name << ": " << first;
    EXPECT_EQ(home.kept(), std::nullopt) << c.name;
  }
}

TEST(KeysWatch, AnotherLocationIsNotServedTheKeptReading) {
  Home home;
  write_text(home.file(), store_with("old0"));
  home.read();
  KeysLocation elsewhere = home.location;
  elsewhere.xdg_data_home = "/nowhere";
  // kept compares whole locations; on a mismatch it also discards the kept reading.
  EXPECT_EQ(home.watch.kept(elsewhere), nullptr);
}

}  // namespace
}  // namespace tkl
