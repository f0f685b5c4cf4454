// The file side of the self-update, all of it beside the running executable: the writability
// probe, the staged download, and the replacement of the executable through a temporary copy
// renamed over it. Blocking calls: run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/report.hpp"

namespace ravelin::version::install {

// The path of the running executable, as the kernel reports it; "locate current binary".
base::Result<std::filesystem::path> current_executable();

// ".ravelin-update-probe-{pid}-{nanos}"
std::string probe_name(pid_t pid, std::int64_t nanos);
// Creates a probe file there exclusively and removes it at once.
base::Result<void> check_writable(const std::filesystem::path& dir);

// The executable path with its extension replaced by "new" (added when it has none).
std::filesystem::path staged_path(const std::filesystem::path& exe);
// Creates or truncates `staged` with `bytes` and makes it rwxr-xr-x through the descriptor it
// was written with, so another update removing the path meanwhile cannot fail the step. On
// failure nothing is left at `staged` (an object already there that is a symbolic link is
// refused and left alone).
base::Result<void> write_staged(const std::filesystem::path& staged, std::string_view bytes);

// ".{stem}.__temp__{suffix}", or ".__temp__{suffix}" when the stem is absent or not UTF-8.
std::string temporary_name(const std::filesystem::path& exe, std::string_view suffix);
// Six characters from A-Z, a-z and 0-9.
std::string random_suffix();

// Puts `release` in the place of `exe` (the file a symbolic link names, one level) with the
// permission bits of the file it replaces: an exclusively created temporary copy in the same
// directory, filled with `release` and synced to disk, renamed over it, and the directory synced.
// At every instant, a power loss included, `exe` is the old file or all of `release`. The
// temporary copy never outlives a failure (a killed process leaves it behind).
base::Result<void> replace_executable(std::string_view release, const std::filesystem::path& exe);

}  // namespace ravelin::version::install
