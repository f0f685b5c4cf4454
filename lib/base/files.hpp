// File work for the key store and the client-id files. Synchronous: callers run it on the
// blocking pool. OS failures read "{strerror text} (os error {errno})", the form the companion
// client prints, with the path and the step kept as the report's cause.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/report.hpp"

namespace tkl::files {

// Permission bits of a file we create that holds secrets.
inline constexpr mode_t kNewSecretFileMode = 0600;

// "{strerror text} (os error {errno})"
std::string os_error_text(int error_number);
base::Report os_error(int error_number, std::string_view step, const std::filesystem::path& path);

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

base::Result<void> create_directories(const std::filesystem::path& dir);

// The two halves of an atomic replacement, apart so that a crash between them can be shown.
// write_temporary: a new file beside `target` (created exclusively, never following a link,
// mode = `target`'s permission bits or kNewSecretFileMode), written whole and synced.
base::Result<std::filesystem::path> write_temporary(const std::filesystem::path& target,
                                                    std::string_view bytes);
// Renames `temporary` over `target` and syncs the directory; the temporary is removed on
// failure.
base::Result<void> replace(const std::filesystem::path& temporary,
                           const std::filesystem::path& target);
// Both halves; a symbolic link at `path` is followed so the file it names is replaced, not the
// link.
base::Result<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes);

// The name a temporary for `target` starts with, so tests can find strays.
std::string temporary_prefix(const std::filesystem::path& target);

}  // namespace tkl::files
