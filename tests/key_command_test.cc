// MAIL_KEY_COMMAND run for real with /bin/sh: the key it prints, every way
// it can fail, its bounds, and that no child of it is left behind.
#include "key_command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace postwick {
namespace {

std::string outcome(const Result<SecretString>& key) {
  if (!key) return key.error().message;
  if (key->size() > 100) return "key of " + std::to_string(key->size()) + " bytes";
  return "key " + std::string(key->view());
}

// Whether this process has no child left, reaped or not.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(KeyCommand, KeyIsTheFirstLineOrEveryFailureNamesItsCause) {
  const std::string longLine = "head -c 65537 /dev/zero | tr '\\0' x";
  struct Row {
    const char* label;
    std::string command;
    std::string want;
  } rows[] = {
      {"a line", "echo s3cret", "key s3cret"},
      {"CR LF dropped", "printf 'tok.en\\r\\n'", "key tok.en"},
      {"no line end", "printf 'tok'", "key tok"},
      {"only the first line", "printf 'pw\\nuser: jane\\nurl: x\\n'", "key pw"},
      {"blanks kept", "printf ' p w \\n'", "key  p w "},
      {"a CR inside kept", "printf 'a\\rb\\n'", "key a\rb"},
      {"a pipeline, the writer cut off", "yes pw | head -n 1", "key pw"},
      {"the bound exactly", "head -c 65535 /dev/zero | tr '\\0' x; echo", "key of 65535 bytes"},
      {"exit status", "echo pw; exit 2", "MAIL_KEY_COMMAND failed: exit status 2"},
      {"not found", "no-such-command-of-postwick 2>/dev/null", "MAIL_KEY_COMMAND failed: exit status 127"},
      {"killed", "kill -9 $$", "MAIL_KEY_COMMAND failed: killed by signal 9"},
      {"nothing", "true", "MAIL_KEY_COMMAND failed: printed nothing"},
      {"an empty line", "echo; echo pw", "MAIL_KEY_COMMAND failed: printed nothing"},
      {"a CR LF alone", "printf '\\r\\n'", "MAIL_KEY_COMMAND failed: printed nothing"},
      {"one byte over the bound", longLine, "MAIL_KEY_COMMAND failed: output longer than 64 KiB"},
      {"over the bound after the first line", "echo pw; head -c 70000 /dev/zero",
       "MAIL_KEY_COMMAND failed: output longer than 64 KiB"},
      {"endless", "yes", "MAIL_KEY_COMMAND failed: output longer than 64 KiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(outcome(runKeyCommand(row.command)), row.want);
    EXPECT_TRUE(noChildLeft());
  }
}

// A silent command and one that printed but goes on are killed at the limit,
// and reaped before the failure comes back; a process of the command's that
// keeps the pipe open does not hold the run once the command itself is done.
TEST(KeyCommand, TimeLimitKillsAndReaps) {
  // Long enough for a loaded machine to start the shell and let it print.
  const KeyCommandLimits limits{.time = std::chrono::milliseconds(1500)};
  struct Row {
    const char* label;
    std::string command;
    std::string want;
  } rows[] = {
      {"silent", "exec sleep 30", "MAIL_KEY_COMMAND failed: no output after 1500 ms"},
      {"printed, then silent", "echo pw; exec sleep 30", "MAIL_KEY_COMMAND failed: still running after 1500 ms"},
      {"its output closed, still running", "echo pw; exec sleep 30 >&-",
       "MAIL_KEY_COMMAND failed: still running after 1500 ms"},
      {"a process left holding the pipe", "echo pw; sleep 30 & exit 0", "key pw"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(runKeyCommand(row.command, limits)), row.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(noChildLeft());
  }
  EXPECT_EQ(outcome(runKeyCommand("exec sleep 30", {.time = std::chrono::seconds(1)})),
            "MAIL_KEY_COMMAND failed: no output after 1 s");
}

// The command sees the program's standard input and error, the pipe as its
// output, no other descriptor of ours, and SIGPIPE in its default state.
TEST(KeyCommand, CommandGetsOnlyItsThreeDescriptors) {
  const std::string openFds = "for n in 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
                              "[ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo end";
  // One of the program's own left without O_CLOEXEC by some library.
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  EXPECT_EQ(outcome(runKeyCommand(openFds)), "key end");
  ::close(inherited);
  // As the program ignores it.
  void (*saved)(int) = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(outcome(runKeyCommand("grep -q '^SigIgn:.*[13579bdf]...$' /proc/$$/status && echo ignored || echo "
                                  "default")),
            "key default");
  ::signal(SIGPIPE, saved);
  EXPECT_EQ(outcome(runKeyCommand("[ -p /proc/$$/fd/1 ] && echo pipe")), "key pipe");
}

}  // namespace
}  // namespace postwick
