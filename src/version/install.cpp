#include "version/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>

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
constexpr std::size_t kCopyChunk = 64 * 1024;

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

base::Report os_error(int error_number) {
  return base::Report(base::os_error_text(error_number));
}

base::Report os_error(int error_number, std::string message) {
  return os_error(error_number).context(std::move(message));
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// 0, or the errno of the failed read or write.
int copy_contents(const fs::path& from, int to) {
  const int raw = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return errno;
  Fd source(raw);
  std::string buffer(kCopyChunk, '\0');
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (const int error = write_all(to, std::string_view(buffer).substr(0, got))) return error;
  }
}

std::int64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : nanos;
}

}  // namespace

base::Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink(kProcessExecutable, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "locate current binary"));
  return exe;
}

std::string probe_name(pid_t pid, std::int64_t nanos) {
  return ".ravelin-update-probe-" + std::to_string(pid) + "-" + std::to_string(nanos);
}

base::Result<void> check_writable(const fs::path& dir) {
  const fs::path probe = dir / probe_name(::getpid(), nanos_since_epoch());
  const int fd =
      ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kProbeMode);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == EACCES || error_number == EPERM) {
      return base::fail("permission denied: cannot write to " + dir.string() +
                        ". Re-run with `sudo ravelin version update`, or move the binary to a "
                        "directory you own (e.g. `~/.local/bin/ravelin`).");
    }
    return std::unexpected(os_error(error_number, "probe write access for " + dir.string()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

fs::path staged_path(const fs::path& exe) {
  fs::path staged = exe;
  staged.replace_extension("new");
  return staged;
}

base::Result<void> write_staged(const fs::path& staged, std::string_view bytes) {
  // A link planted at the staged name must not redirect the write elsewhere.
  const int raw = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         kStagedCreateMode);
  if (raw < 0) return std::unexpected(os_error(errno, "write " + staged.string()));
  Fd fd(raw);
  auto fail = [&](int error_number, std::string message) {
    ::unlink(staged.c_str());
    return std::unexpected(os_error(error_number, std::move(message)));
  };
  if (const int error_number = write_all(fd.get(), bytes)) {
    return fail(error_number, "write " + staged.string());
  }
  if (fd.close() != 0) return fail(errno, "write " + staged.string());
  if (::chmod(staged.c_str(), kStagedMode) != 0) return fail(errno, "chmod 755 " + staged.string());
  return {};
}

std::string temporary_name(const fs::path& exe, std::string_view suffix) {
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
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) suffix.push_back(kAlphabet[pick(source)]);
  return suffix;
}

base::Result<void> replace_executable(const fs::path& staged, const fs::path& exe) {
  fs::path target = exe;
  std::error_code ec;
  if (fs::is_symlink(exe, ec)) {
    const fs::path stored = fs::read_symlink(exe, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    target = stored.is_absolute() ? stored : exe.parent_path() / stored;
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return std::unexpected(os_error(errno));
  const mode_t mode = old.st_mode & 07777;

  const fs::path dir = target.parent_path();
  if (dir.empty()) return base::fail("executable has no known parent folder");
  fs::path temporary;
  int raw = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && raw < 0; ++attempt) {
    temporary = dir / temporary_name(target, random_suffix());
    raw = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kTemporaryMode);
    if (raw < 0 && errno != EEXIST) {
      return base::fail(base::os_error_text(errno) + " at path \"" + temporary.string() + "\"");
    }
  }
  if (raw < 0) return base::fail("too many temporary files exist");

  Fd fd(raw);
  auto fail = [&](int error_number) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(error_number));
  };
  if (const int error_number = copy_contents(staged, fd.get())) return fail(error_number);
  // fchmod is not narrowed by the umask: the bits carry over exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace ravelin::version::install
