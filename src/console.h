// The console: plain lines on standard output, timestamped log lines on
// standard error and the fatal rule (one log line, then exit status 1). Every
// line is built whole and handed to the kernel in one write(2), so the lines
// of both streams keep their order even when they share a pipe or file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace postwick {

// Ignores SIGPIPE for the whole process, so a write to a closed pipe or a
// dropped connection fails with EPIPE instead of killing the program. The
// front end calls it once, first thing.
void ignoreBrokenPipe();

// Hands `bytes` to `fd`, going on after EINTR and partial writes. Any other
// failure is dropped: the console never stops a run.
void writeToFd(int fd, std::string_view bytes);

// One value of a standard-output line: a text as it is, a list as "[a b]"
// ("[]" when empty).
void appendOutputValue(std::string& line, std::string_view text);
void appendOutputValue(std::string& line, const std::vector<std::string>& list);

// The values separated by single spaces, with a line end.
template <typename... Values>
std::string formatOutputLine(const Values&... values) {
  std::string line;
  bool first = true;
  auto append = [&](const auto& value) {
    if (!first) line += ' ';
    first = false;
    appendOutputValue(line, value);
  };
  (append(values), ...);
  line += '\n';
  return line;
}

// Writes one standard-output line, e.g. printLine("TO =", recipients).
template <typename... Values>
void printLine(const Values&... values) {
  writeToFd(1, formatOutputLine(values...));
}

// "YYYY/MM/DD HH:MM:SS message" in the local time of `when`, with a line end
// unless the message already ends with one: the line that logLine and fatal
// write, laid out by the same pieces.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one log line stamped with the current local time.
void logLine(std::string_view message);

// The fatal rule: logs `message` and ends the process with exit status 1 at
// once; nothing else runs (no destructors, no atexit handlers). Log lines are
// written without allocating, so the fatal rule holds when memory has run out.
[[noreturn]] void fatal(std::string_view message);
// The same for the message `prefix` followed by `message`, joined by the
// kernel: fatal("Failed to send email: ", error.message).
[[noreturn]] void fatal(std::string_view prefix, std::string_view message);

}  // namespace postwick
