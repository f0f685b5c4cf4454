#include "base/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/fd.hpp"

namespace base::files {
namespace {

// Attempts at finding a free temporary name before giving up.
constexpr int kTemporaryNameAttempts = 100;
// The smallest step by which read_file's buffer grows past a size it did not know.
constexpr std::size_t kReadChunkBytes = 16384;

}  // namespace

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

Report os_error(int error_number, std::string_view step, const std::filesystem::path& path) {
  return Report(fmt::format("{} {}", step, path.string())).context(os_error_text(error_number));
}

std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(errno);
  FileDescriptor fd(raw);
  // A regular file's size sizes the buffer, so it is read whole by one read: a read that comes
  // back short with exactly that size read has met the file's end, and the byte asked for
  // beyond the size shows a file that grew meanwhile. Anything else (a file that shrank or grew,
  // a size of 0 as /proc gives, a pipe) is read on until a read gives nothing.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  const bool regular = S_ISREG(st.st_mode);
  const auto size = regular ? static_cast<std::size_t>(st.st_size) : 0;
  if (size > max_bytes) return std::unexpected(EFBIG);
  // Room to read into, not filled first: read() writes the bytes that are kept.
  std::string out;
  const auto make_room = [&out](std::size_t bytes) {
    out.resize_and_overwrite(bytes, [](char*, std::size_t room) { return room; });
  };
  make_room(size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) make_room(std::max(out.size() * 2, kReadChunkBytes));
    const ssize_t got = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    const auto count = static_cast<std::size_t>(got);
    filled += count;
    if (filled > max_bytes) return std::unexpected(EFBIG);
    if (count == 0 || (regular && filled == size && filled < out.size())) break;
  }
  out.resize(filled);
  return out;
}

Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "create directory", dir));
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

Result<std::filesystem::path> write_temporary(const std::filesystem::path& target,
                                              std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  mode_t mode = kNewSecretFileMode;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno, "inspect", target));
  }
  const auto dir = target.parent_path();
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const auto path =
        dir / fmt::format("{}{}-{}", temporary_prefix(target), ::getpid(), counter.fetch_add(1));
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kNewSecretFileMode);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(errno, "create", path));
    }
    FileDescriptor fd(raw);
    auto fail = [&](int error_number, std::string_view step) {
      ::unlink(path.c_str());
      return std::unexpected(os_error(error_number, step, path));
    };
    // fchmod is not narrowed by the umask, so an existing file's bits carry over exactly.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno, "set permissions of");
    if (const int error_number = write_all(fd.get(), bytes)) return fail(error_number, "write");
    if (::fsync(fd.get()) != 0) return fail(errno, "sync");
    if (const int error_number = fd.close()) return fail(error_number, "close");
    return path;
  }
  return std::unexpected(os_error(EEXIST, "create a temporary file beside", target));
}

Result<void> replace(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(error_number, "rename over", target));
  }
  // Without this the rename itself may not survive a power loss.
  sync_directory(target.parent_path());
  return {};
}

Result<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(os_error(ec.value(), "resolve", path));
  }
  auto temporary = write_temporary(target, bytes);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  return replace(*temporary, target);
}

}  // namespace base::files
