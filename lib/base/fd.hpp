// Ownership of one POSIX file descriptor: closed exactly once, by whoever holds it last.
#pragma once

namespace base {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its failure ignored) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // close() reports write-back failures on some file systems, so its result counts: 0, or the
  // errno of the failure. The descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace base
