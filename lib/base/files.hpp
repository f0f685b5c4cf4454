// File work: whole reads, and atomic replacement for files that hold secrets. Synchronous:
// callers run it on the blocking pool. OS failures read "{strerror text} (os error {errno})"
// (os_error_text), with the step and the path kept as the report's cause.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/os_error.hpp"
#include "base/report.hpp"

namespace base::files {

// Permission bits of a file we create that holds secrets.
inline constexpr mode_t kNewSecretFileMode = 0600;

// os_error_text(error_number), caused by "{step} {path}".
Report os_error(int error_number, std::string_view step, const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after short writes and interruptions: 0, or the errno
// of the failure.
int write_all(int fd, std::string_view bytes);

// The whole file, or the errno of the failure: EFBIG once it holds more than `max_bytes`.
std::expected<std::string, int> read_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

Result<void> create_directories(const std::filesystem::path& dir);

// Flushes `dir`'s entries to disk, so that a rename in it survives a power loss. Best effort:
// some file systems refuse to sync a directory, and the rename has happened by then.
void sync_directory(const std::filesystem::path& dir);

// The two halves of an atomic replacement, apart so that a crash between them can be shown.
// write_temporary: a new file beside `target` (created exclusively, never following a link,
// mode = `target`'s permission bits or kNewSecretFileMode), written whole and synced.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& target,
                                              std::string_view bytes);
// Renames `temporary` over `target` and syncs the directory; the temporary is removed on
// failure.
Result<void> replace(const std::filesystem::path& temporary, const std::filesystem::path& target);
// Both halves; a symbolic link at `path` is followed so the file it names is replaced, not the
// link.
Result<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes);

// The name a temporary for `target` starts with, so tests can find strays.
std::string temporary_prefix(const std::filesystem::path& target);

}  // namespace base::files
