#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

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

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[96];  // room for any int fields
  int length = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, length > 0 ? static_cast<std::size_t>(length) : 0);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) { writeToFd(2, formatLogLine(std::time(nullptr), message)); }

void fatal(std::string_view message) {
  logLine(message);
  ::_exit(1);
}

}  // namespace postwick
