#include "key_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

#include "file_descriptor.h"
#include "text.h"

extern char** environ;

namespace postwick {
namespace {

using Clock = std::chrono::steady_clock;

// How often a command is looked at for its end: once it has closed its
// output, first after 50 us, then twice as long each time up to 5 ms (it
// usually ends within microseconds of that); while a process of its own may
// still hold the output open, every 50 ms.
constexpr std::chrono::microseconds kFirstExitPoll{50};
constexpr std::chrono::microseconds kLongestExitPoll{5000};
constexpr std::chrono::milliseconds kOutputPoll{50};

Error failure(std::string_view cause) { return makeError("MAIL_KEY_COMMAND failed: " + std::string(cause)); }

std::string duration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string size(std::size_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// SIGCHLD ignored (a disposition that survives exec from whoever started us)
// would have the kernel reap the child, and its exit status would be lost.
class DefaultChildSignal {
 public:
  DefaultChildSignal() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(SIGCHLD, &standard, &saved_);
  }
  ~DefaultChildSignal() { (void)sigaction(SIGCHLD, &saved_, nullptr); }
  DefaultChildSignal(const DefaultChildSignal&) = delete;
  DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

// The child, started and not yet reaped; killed and reaped on every way out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      (void)::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Whether it has ended; its wait status is then status().
  bool ended() {
    if (reaped_) return true;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }
  int status() const { return status_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

Result<pid_t> spawnShell(const std::string& command, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return failure("start /bin/sh: " + text::systemErrorText(error));
  }
  if (int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return failure("start /bin/sh: " + text::systemErrorText(error));
  }
  int error = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever a library opened without O_CLOEXEC stays ours as well.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // SIGPIPE is ignored here, and an ignored signal stays ignored across exec:
  // the command's pipelines (`pass show mail | head -n 1`) need the default.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string commandText = command;
  char shell[] = "sh";
  char dashC[] = "-c";
  char* argv[] = {shell, dashC, commandText.data(), nullptr};
  pid_t pid = -1;
  if (error == 0) error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return failure("start /bin/sh: " + text::systemErrorText(error));
  return pid;
}

}  // namespace

Result<SecretString> runKeyCommand(std::string_view command, const KeyCommandLimits& limits) {
  const DefaultChildSignal defaultChildSignal;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure("pipe: " + text::systemErrorText(errno));
  const FileDescriptor readEnd(ends[0]);
  Result<pid_t> pid = [&] {
    const FileDescriptor writeEnd(ends[1]);  // ours is closed once the child has its copy
    return spawnShell(std::string(command), writeEnd.get());
  }();
  if (!pid) return std::move(pid).takeError();
  Child child(*pid);

  const Clock::time_point deadline = Clock::now() + limits.time;
  SecretString key;
  bool lineEnded = false;  // the first line end has come
  std::size_t total = 0;
  bool outputEnded = false;
  bool nonBlocking = false;
  std::chrono::microseconds exitPoll = kFirstExitPoll;
  WipedBuffer<4096> buffer;
  while (!outputEnded || !child.ended()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return failure(std::string(total == 0 ? "no output after " : "still running after ") + duration(limits.time));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (outputEnded) {
      const auto pause = std::min(exitPoll, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
      const timespec wait{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
      (void)::nanosleep(&wait, nullptr);
      exitPoll = std::min(exitPoll * 2, kLongestExitPoll);
      continue;
    }
    // Once the command has ended, what it left in the pipe is read without
    // waiting: a process that it started may hold the pipe open for long.
    const bool ended = child.ended();
    if (ended && !nonBlocking) nonBlocking = ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) == 0;
    if (!ended || !nonBlocking) {
      pollfd ready{readEnd.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::min(left, kOutputPoll).count()));
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    }
    const ssize_t count = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {  // the end, nothing more left after the command's end, or a failure
      outputEnded = true;
      continue;
    }
    total += static_cast<std::size_t>(count);
    if (total > limits.output) return failure("output longer than " + size(limits.output));
    if (!lineEnded) {
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
      const std::size_t lineEnd = piece.find('\n');
      key.append(piece.substr(0, lineEnd));
      lineEnded = lineEnd != std::string_view::npos;
    }
  }
  const int status = child.status();
  if (WIFSIGNALED(status)) return failure("killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return failure("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (lineEnded && !key.empty() && key.view().back() == '\r') key.pop_back();
  if (key.empty()) return failure("printed nothing");
  return key;
}

}  // namespace postwick
