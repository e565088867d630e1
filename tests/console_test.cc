/*
 * Pins the exact bytes of the program's output in two ways. The formatting functions return
 * strings, which are compared directly, log stamps under a time zone that the test sets. Code that
 * writes to descriptors or ends the process runs in death-test children, where gtest matches what
 * the child leaves on standard error; a child that also uses standard output first points
 * descriptor 1 at descriptor 2.
 */
#include "console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_environment.h"

namespace postwick {
namespace {

TEST(FormatOutputLine, SeparatesValuesAndBracketsLists) {
  EXPECT_EQ("TO = []\n", formatOutputLine("TO =", std::vector<std::string>{}));
  EXPECT_EQ("TO = [a@x b@y]\n", formatOutputLine("TO =", std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ("SSL mode\n", formatOutputLine("SSL mode"));
  // Texts go out unchanged: no quotes, no escapes.
  EXPECT_EQ("a \"b\"\t\xff [c] d\n",
            formatOutputLine(std::string("a \"b\"\t\xff"), std::vector<std::string>{"c"}, "d"));
}

using test::ScopedTimeZone;

TEST(FormatLogLine, StampsLocalTimeAndEndsTheLineOnce) {
  ScopedTimeZone utc("UTC0");
  constexpr std::time_t kJan5 = 1767582249;  // 2026-01-05 03:04:09 UTC
  struct Case {
    const char* label;
    std::string_view message;
    std::string want;
  };
  // Just one final LF is taken as the line's own end: "boom" and "boom\n" give the same line,
  // while a final CR stays and gets an LF behind it.
  const Case cases[] = {
      {"plain", "boom", "2026/01/05 03:04:09 boom\n"},
      {"already ends with LF", "boom\n", "2026/01/05 03:04:09 boom\n"},
      {"empty", "", "2026/01/05 03:04:09 \n"},
      {"trailing blank kept", "send successfully ... ", "2026/01/05 03:04:09 send successfully ... \n"},
      {"inner line ends unchanged", "535 a\r\n535 b", "2026/01/05 03:04:09 535 a\r\n535 b\n"},
      {"only LF", "\n", "2026/01/05 03:04:09 \n"},
      {"ends in CR", "x\r", "2026/01/05 03:04:09 x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, formatLogLine(kJan5, c.message));
  }
}

TEST(FormatLogLine, UsesTheLocalTimeZone) {
  // POSIX offsets count westwards, so -14 puts local time fourteen hours ahead of UTC.
  ScopedTimeZone east("ABC-14");
  // 2026-12-31 23:59:59 UTC is already the next year fourteen hours east.
  EXPECT_EQ("2027/01/01 13:59:59 x\n", formatLogLine(1798761599, "x"));
}

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A normal exit would run the handler and flush "buffered" into the captured output, and the $
// right after the message would no longer match.
TEST(ConsoleDeathTest, FatalLogsOneLineAndExitsOneAtOnce) {
  EXPECT_EXIT(
      {
        // Neither exit handlers nor buffered stdio may add anything.
        std::atexit([] { writeToFd(2, "exit handler ran\n"); });
        ::dup2(2, 1);
        std::fputs("buffered", stdout);
        fatal("Fail to read config file: open /x: no such file or directory");
      },
      testing::ExitedWithCode(1),
      std::string("^") + kStamp + "Fail to read config file: open /x: no such file or directory\n$");
}

// _exit() flushes no stdio buffer, so a line held back in one would be missing here.
TEST(ConsoleDeathTest, LinesOfBothStreamsKeepTheirOrderInOneFile) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        printLine("TO =", std::vector<std::string>{"a@x"});
        logLine("first\n");
        printLine("SSL mode");
        logLine("");
        ::_exit(0);
      },
      testing::ExitedWithCode(0),
      std::string("^TO = \\[a@x\\]\n") + kStamp + "first\nSSL mode\n" + kStamp + "\n$");
}

// The pattern "^$" also demands that neither failed write is reported on standard error.
TEST(ConsoleDeathTest, FailedWritesAreIgnored) {
  EXPECT_EXIT(
      {
        ignoreBrokenPipe();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        ::close(fds[0]);
        writeToFd(fds[1], "nobody reads this\n");  // EPIPE, not death by SIGPIPE
        writeToFd(-1, "bad descriptor\n");
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace postwick
