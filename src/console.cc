#include "console.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <tuple>

namespace postwick {

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void writeToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nothing more can be done for a console line
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void appendOutputValue(std::string& line, std::string_view text) { line += text; }

void appendOutputValue(std::string& line, const std::vector<std::string>& list) {
  line += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) line += ' ';
    line += list[i];
  }
  line += ']';
}

namespace {

using Stamp = char[96];  // room for any int fields

// "YYYY/MM/DD HH:MM:SS " in the local time of `when`.
std::string_view formatStamp(std::time_t when, Stamp& stamp) {
  std::tm local{};
  localtime_r(&when, &local);
  int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec);
  return std::string_view(stamp, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The pieces of one log line in their order: the stamp, `prefix`, `message`
// and the line end that the two lack (empty when they end with one).
using LogLineParts = std::array<std::string_view, 4>;

LogLineParts logLineParts(std::string_view stamp, std::string_view prefix, std::string_view message) {
  const std::string_view last = message.empty() ? prefix : message;
  const bool ended = !last.empty() && last.back() == '\n';
  return {stamp, prefix, message, ended ? std::string_view() : std::string_view("\n")};
}

// The pieces of a log line handed to the kernel in one writev(2) and put
// together by it: a log line needs no memory of its own, so even a failure to
// allocate can be reported.
void writeLogLine(std::string_view prefix, std::string_view message) {
  Stamp buffer;
  const LogLineParts pieces = logLineParts(formatStamp(std::time(nullptr), buffer), prefix, message);
  std::array<iovec, std::tuple_size_v<LogLineParts>> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  iovec* next = parts.data();
  int count = static_cast<int>(parts.size());
  while (count > 0) {
    ssize_t written = ::writev(2, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nothing more can be done for a console line
    // Skip what went out; a partial write goes on from where it stopped.
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  Stamp stamp;
  std::string line;
  for (std::string_view piece : logLineParts(formatStamp(when, stamp), {}, message)) line += piece;
  return line;
}

void logLine(std::string_view message) { writeLogLine({}, message); }

void fatal(std::string_view message) { fatal({}, message); }

void fatal(std::string_view prefix, std::string_view message) {
  writeLogLine(prefix, message);
  ::_exit(1);
}

}  // namespace postwick
