// keys.json as last read, kept for as long as the kernel reports nothing that could change what
// a new read would find. Every tool call wants the store as it stands at that moment; reading it
// means a trip to the blocking pool and back (three thread wake-ups) although the companion
// client rewrites it rarely. The kernel's change notifications (inotify) on the file and on
// every directory of its path tell a worker, with one non-blocking read and no disk access,
// whether the last reading still holds.
//
// Sound only where every change to those files passes through this kernel, so a reading is kept
// only when
//   - the path is absolute and comes from HOME (and XDG_DATA_HOME), not the password database;
//   - no part of it is a symbolic link, and keys.json is a regular file or absent;
//   - each directory and the file sit on a local file system (a network file system changed
//     from another machine tells this one nothing);
//   - nothing changed between setting the watches and the end of the read;
//   - the reading is a store or an absent file (an error is read again on the next call).
// What is watched: on each directory, entries of the next path part created, removed, renamed
// or changed in attributes, and the directory itself removed, renamed or unmounted; on the file,
// writes, truncation, attribute changes (permissions), removal and renaming. Not seen: writes
// through a shared memory mapping, and a file system mounted over one of the directories while
// the server runs: neither is how a program rewrites a small JSON file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "tkl-client/dirs.hpp"
#include "tkl-client/keys.hpp"

namespace tkl {

// One read of keys.json.
struct KeysReading {
  std::filesystem::path file;
  base::Result<KeyInfo> keys;
  bool missing = false;  // there was no file (`keys` is the empty store)
};

// The variables the file's location comes from, as read from the environment.
struct KeysLocation {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data_home;
  static KeysLocation current();
  friend bool operator==(const KeysLocation&, const KeysLocation&) = default;
};

class KeysWatch {
 public:
  KeysWatch();
  ~KeysWatch();
  KeysWatch(const KeysWatch&) = delete;
  KeysWatch& operator=(const KeysWatch&) = delete;

  // The kept reading for `location`, when nothing has changed since it was taken; null
  // otherwise. No disk access: safe on a scheduler thread.
  std::shared_ptr<const KeysReading> kept(const KeysLocation& location);

  // Reads keys.json for `env` (load_file: a missing file writes its notice) and keeps the
  // reading when it can be watched. Blocks on the disk: the blocking pool's work.
  std::shared_ptr<const KeysReading> read(const Environment& env, const KeysLocation& location);

  // Drops the kept reading (tests).
  void forget();

  // The process's own.
  static KeysWatch& process();

 private:
  struct Watches;
  std::mutex mutex_;
  std::shared_ptr<const KeysReading> reading_;  // guarded by mutex_
  KeysLocation location_;                       // guarded by mutex_
  std::unique_ptr<Watches> watches_;            // guarded by mutex_
};

}  // namespace tkl
