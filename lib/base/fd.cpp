#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace base {

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails, so it is never retried.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

}  // namespace base
