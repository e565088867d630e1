// An owned file descriptor, closed on every way out of the scope that opened
// it, so no early return can leak the configuration or attachment file; and
// the start of a small system file read through one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // A regular file is read at once, a byte more than its size: a shorter
  // read is its end. Anything else (a /proc file tells no size) in pieces,
  // until a read returns nothing.
  std::size_t piece = 4096;
  struct stat status {};
  const bool sized = ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
  if (sized) piece = std::max<std::size_t>(piece, std::min(static_cast<std::size_t>(status.st_size) + 1, limit));
  while (content.size() < limit) {
    const std::size_t had = content.size();
    content.resize(had + piece);
    const ssize_t n = ::read(file.get(), content.data() + had, piece);
    content.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (sized && static_cast<std::size_t>(n) < piece)) break;
  }
  return content;
}

}  // namespace postwick
