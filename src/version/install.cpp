/*
 * Performs the file work of a self-update with POSIX calls. A probe file shows whether a directory
 * accepts new files, and the download is written to a staged path beside the executable. The
 * executable is replaced by filling an exclusively created temporary in the target's directory and
 * renaming it over the target. Each file created here is opened with O_NOFOLLOW and O_CLOEXEC, and
 * the failure paths after creation unlink what was made. Errors come back as base::Report values
 * carrying the OS error text under the step's context.
 */
#include "version/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace ravelin::version::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProcessExecutable = "/proc/self/exe";
constexpr mode_t kProbeMode = 0666;
constexpr mode_t kStagedCreateMode = 0666;
constexpr mode_t kStagedMode = 0755;
// The copy is private until it takes the replaced file's bits.
constexpr mode_t kTemporaryMode = 0600;
// Names drawn before giving up on a directory crowded with leftovers.
constexpr int kTemporaryNameAttempts = 65536;
constexpr std::size_t kSuffixLength = 6;

base::Report os_error(int error_number) {
  return base::Report(base::os_error_text(error_number));
}

std::int64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 so the probe name never
  // carries a minus sign.
  return nanos < 0 ? 0 : nanos;
}

}  // namespace

base::Result<fs::path> current_executable() {
  std::error_code ec;
  // Reads the /proc link the kernel keeps for the running process; any failure comes back as the
  // OS error under "locate current binary".
  fs::path exe = fs::read_symlink(kProcessExecutable, ec);
  if (ec) return std::unexpected(os_error(ec.value()).context("locate current binary"));
  return exe;
}

std::string probe_name(pid_t pid, std::int64_t nanos) {
  return ".ravelin-update-probe-" + std::to_string(pid) + "-" + std::to_string(nanos);
}

base::Result<void> check_writable(const fs::path& dir) {
  const fs::path probe = dir / probe_name(::getpid(), nanos_since_epoch());
  base::FileDescriptor fd(
      ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProbeMode));
  if (!fd) {
    const int error_number = errno;
    // Lack of permission gets an actionable message from base::fail with no OS cause attached;
    // other errors keep the OS text as the cause.
    if (error_number == EACCES || error_number == EPERM) {
      return base::fail("permission denied: cannot write to " + dir.string() +
                        ". Re-run with `sudo ravelin version update`, or move the binary to a "
                        "directory you own (e.g. `~/.local/bin/ravelin`).");
    }
    return std::unexpected(
        os_error(error_number).context("probe write access for " + dir.string()));
  }
  // The descriptor is closed before the unlink, whose result is not consulted: the probe only had
  // to be created.
  fd.reset();
  ::unlink(probe.c_str());
  return {};
}

fs::path staged_path(const fs::path& exe) {
  fs::path staged = exe;
  // Only the last extension is swapped, so ravelin.tar.gz becomes ravelin.tar.new. A leading-dot
  // name such as .ravelin has no extension and becomes .ravelin.new.
  staged.replace_extension("new");
  return staged;
}

base::Result<void> write_staged(const fs::path& staged, std::string_view bytes) {
  // A link planted at the staged name must not redirect the write elsewhere.
  base::FileDescriptor fd(::open(
      staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kStagedCreateMode));
  if (!fd) return std::unexpected(os_error(errno).context("write " + staged.string()));
  // Every failure after the open removes the staged path. A close error is reported under the
  // write step.
  auto fail = [&](int error_number, std::string_view step) {
    ::unlink(staged.c_str());
    return std::unexpected(
        os_error(error_number).context(std::string(step) + " " + staged.string()));
  };
  if (const int error_number = base::files::write_all(fd.get(), bytes)) {
    return fail(error_number, "write");
  }
  // fchmod is not narrowed by the umask, unlike the create mode, so the result is 0755 exactly.
  if (::fchmod(fd.get(), kStagedMode) != 0) return fail(errno, "chmod 755");
  if (const int error_number = fd.close()) return fail(error_number, "write");
  return {};
}

std::string temporary_name(const fs::path& exe, std::string_view suffix) {
  // For a dot name such as .ravelin the stem is the whole name, which gives ..ravelin.__temp__
  // followed by the suffix.
  const fs::path stem = exe.filename().stem();
  const std::string text = stem.string();
  const bool usable = !text.empty() && base::unicode::is_valid_utf8(text);
  std::string name = usable ? "." + text + "." : ".";
  name += "__temp__";
  name += suffix;
  return name;
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A fresh random_device is used on each call, and each of the six characters is drawn uniformly
  // from the 62 symbols.
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) suffix.push_back(kAlphabet[pick(source)]);
  return suffix;
}

base::Result<void> replace_executable(std::string_view release, const fs::path& exe) {
  fs::path target = exe;
  std::error_code ec;
  if (fs::is_symlink(exe, ec)) {
    const fs::path stored = fs::read_symlink(exe, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // Only one level is followed. A relative link is resolved against the link's own directory, so
    // bin/ravelin -> real/x names bin/real/x.
    target = stored.is_absolute() ? stored : exe.parent_path() / stored;
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return std::unexpected(os_error(errno));
  // All twelve low bits are carried over to the replacement, setuid, setgid and sticky included.
  const mode_t mode = old.st_mode & 07777;

  const fs::path dir = target.parent_path();
  // A bare file name such as ravelin has an empty parent, so no directory is known to hold the
  // temporary.
  if (dir.empty()) return base::fail("executable has no known parent folder");
  fs::path temporary;
  base::FileDescriptor fd;
  // A new name is drawn only while creation fails with EEXIST; any other error stops the loop at
  // once and names the path.
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !fd; ++attempt) {
    temporary = dir / temporary_name(target, random_suffix());
    fd.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kTemporaryMode));
    if (!fd && errno != EEXIST) {
      return base::fail(base::os_error_text(errno) + " at path \"" + temporary.string() + "\"");
    }
  }
  if (!fd) return base::fail("too many temporary files exist");

  auto fail = [&](int error_number) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(error_number));
  };
  if (const int error_number = base::files::write_all(fd.get(), release)) {
    return fail(error_number);
  }
  // fchmod is not narrowed by the umask: the bits carry over exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  // The contents reach the disk before the name does: a power loss after the rename must not
  // leave an empty or partial file at the executable's place.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int error_number = fd.close()) return fail(error_number);
  // A rename within one directory swaps the name in a single step. If target is a directory, the
  // rename fails with EISDIR and the temporary is removed.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  // Syncing the directory persists the rename itself.
  base::files::sync_directory(dir);
  return {};
}

}  // namespace ravelin::version::install
