#include "tkl-client/keys_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tkl {
namespace {

// File systems whose every change passes through this kernel (f_type of statfs).
constexpr std::array<long, 7> kLocalFileSystems = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x794C7630,  // overlayfs
    0x2FC12FC1,  // zfs
};

// An entry of a watched directory: the next part of the path appearing, going or changing.
constexpr std::uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool on_local_file_system(const std::filesystem::path& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  for (long type : kLocalFileSystems) {
    if (static_cast<long>(info.f_type) == type) return true;
  }
  return false;
}

}  // namespace

KeysLocation KeysLocation::current() {
  return KeysLocation{variable("HOME"), variable("XDG_DATA_HOME")};
}

// One inotify instance with a watch on every directory of the path (down to the first one
// missing) and on the file when it exists.
struct KeysWatch::Watches {
  ~Watches() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  struct Directory {
    int wd;
    std::string next;  // the entry on the path inside it
  };
  std::vector<Directory> directories;
  int file_wd = -1;
  bool missing = false;  // some part of the path was absent when it was looked at

  // Watches `file`'s path; null when it cannot be watched soundly.
  static std::unique_ptr<Watches> open(const std::filesystem::path& file) {
    if (!file.is_absolute()) return nullptr;
    auto watches = std::make_unique<Watches>();
    watches->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watches->fd < 0) return nullptr;
    std::vector<std::string> parts;
    for (const auto& part : file.relative_path()) parts.push_back(part.string());
    if (parts.empty()) return nullptr;
    std::filesystem::path directory = file.root_path();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "." || parts[i] == ".." || parts[i].empty()) return nullptr;
      const bool last = i + 1 == parts.size();
      // The watch first, then the look: whatever changes after the look is reported.
      const int wd = ::inotify_add_watch(watches->fd, directory.c_str(),
                                         kDirectoryEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0 || !on_local_file_system(directory)) return nullptr;
      watches->directories.push_back(Directory{wd, parts[i]});
      const std::filesystem::path next = directory / parts[i];
      struct stat info {};
      if (::lstat(next.c_str(), &info) != 0) {
        if (errno != ENOENT) return nullptr;
        watches->missing = true;
        return watches;
      }
      if (last) {
        if (!S_ISREG(info.st_mode)) return nullptr;
        watches->file_wd = ::inotify_add_watch(watches->fd, next.c_str(), kFileEvents | IN_DONT_FOLLOW);
        if (watches->file_wd < 0 || !on_local_file_system(next)) return nullptr;
        return watches;
      }
      if (!S_ISDIR(info.st_mode)) return nullptr;
      directory = next;
    }
    return nullptr;
  }

  // Reads every queued event; false when one of them may change what a read finds.
  bool quiet() const {
    alignas(inotify_event) char buffer[4096];
    bool unchanged = true;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        // EAGAIN: nothing more queued. Anything else: nothing can be vouched for.
        return unchanged && errno == EAGAIN;
      }
      if (got == 0) return false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (unchanged && relevant(*event)) unchanged = false;
      }
    }
  }

  bool relevant(const inotify_event& event) const {
    // A lost event, a watch gone (its object removed or unmounted), or the file itself.
    if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) return true;
    if (event.wd == file_wd) return true;
    for (const Directory& directory : directories) {
      if (directory.wd != event.wd) continue;
      if (event.len == 0) return true;  // the directory itself
      return std::string_view(event.name) == directory.next;  // NUL-padded
    }
    return false;  // a watch this instance no longer knows
  }
};

KeysWatch::KeysWatch() = default;
KeysWatch::~KeysWatch() = default;

std::shared_ptr<const KeysReading> KeysWatch::kept(const KeysLocation& location) {
  std::lock_guard lock(mutex_);
  if (!reading_) return nullptr;
  if (!(location == location_) || !watches_->quiet()) {
    reading_.reset();
    watches_.reset();
    return nullptr;
  }
  return reading_;
}

std::shared_ptr<const KeysReading> KeysWatch::read(const Environment& env,
                                                   const KeysLocation& location) {
  auto file = KeyInfo::file_path(env);
  if (!file) {
    return std::make_shared<const KeysReading>(
        KeysReading{{}, std::unexpected(std::move(file.error())), false});
  }
  // The password database is a file of its own, and a relative HOME depends on the working
  // directory: only HOME's own absolute paths are watched.
  std::unique_ptr<Watches> watches;
  if (location.home && !location.home->empty() && location.home == env.home &&
      location.xdg_data_home == env.xdg_data_home) {
    watches = Watches::open(*file);
  }
  auto keys = KeyInfo::load_file(*file);
  const bool keep = watches && keys;
  auto reading = std::make_shared<const KeysReading>(
      KeysReading{*file, std::move(keys), watches && watches->missing});
  if (!keep) return reading;
  std::lock_guard lock(mutex_);
  // A change between the watches and the end of the read: this reading may be stale already.
  if (!watches->quiet()) return reading;
  reading_ = reading;
  location_ = location;
  watches_ = std::move(watches);
  return reading;
}

void KeysWatch::forget() {
  std::lock_guard lock(mutex_);
  reading_.reset();
  watches_.reset();
}

KeysWatch& KeysWatch::process() {
  static KeysWatch watch;
  return watch;
}

}  // namespace tkl
