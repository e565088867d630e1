// An owned file descriptor, closed on every way out of the scope that opened
// it, so no early return can leak the configuration or attachment file; and
// the start of a small system file read through one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace postwick {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The first `limit` bytes or so of the file at `path` (the read that crosses
// the limit is kept whole); empty when it cannot be opened or read. For the
// system's small configuration files, whose absence is not an error.
inline std::string readFileStart(const char* path, std::size_t limit) {
  std::string content;
  const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return content;
  char buffer[4096];
  while (content.size() < limit) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace postwick
