// Confinement, tried in a child process that delivers one message over real
// TCP to a small SMTP server played by the test, confining itself just before
// it connects as a run does, and then tries what a confined run must not do.
#include "confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "delivery.h"
#include "message.h"
#include "smtp.h"
#include "support/loopback_socket.h"
#include "support/scoped_environment.h"
#include "trust.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with the macro tested above, Clang through __has_feature below.
// Either way the expectations for fork, ptrace, the dumpable flag and /proc change with it further
// down.
#define SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZER_RUNTIME 1
#endif
#endif

namespace postwick {
namespace {

namespace fs = std::filesystem;
using test::ScopedVariable;

// Turns a system call's return value into "ok" or the name of its errno: -1 with errno EACCES
// gives "EACCES". It reads errno itself, so the call must be the last thing that ran before it.
std::string outcome(int result) { return result >= 0 ? "ok" : strerrorname_np(errno); }

// With the version flag, a null attribute and size 0, the call creates no ruleset and returns the
// highest Landlock ABI the kernel offers. A kernel without Landlock, or with it disabled, answers
// -1, which becomes 0. The tests compare with 3 for truncation and 4 for TCP rights.
int landlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// A listening socket on 127.0.0.1 and the one SMTP session it serves: HELO
// after a refused EHLO (so the port-25 path needs no AUTH), then one message.
class SmtpSink {
 public:
  SmtpSink() {
    const test::LoopbackSocket bound = test::bindLoopback(1);
    EXPECT_GE(bound.fd, 0);
    listener_ = bound.fd;
    port_ = bound.port;
  }
  ~SmtpSink() { ::close(listener_); }

  int port() const { return port_; }

  // The commands received and the message data, or what went wrong.
  std::string serve() {
    pollfd ready{listener_, POLLIN, 0};
    // The ten-second limit turns a child that dies before connecting into a failed expectation
    // instead of a hung test.
    if (::poll(&ready, 1, 10000) != 1) return "no connection";
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string transcript;
    std::string pending;
    // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
    // SIGPIPE.
    auto send = [&](std::string_view reply) { (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL); };
    // Returns the text before the next `end` and drops both from `pending`, keeping what follows
    // for the next call: "HELO localhost\r\nMAIL" yields "HELO localhost" and leaves "MAIL". TCP
    // keeps no line boundaries, so a command may arrive in pieces or together with the next. Gives
    // nullopt when the client closes, fails or stays silent for ten seconds.
    auto line = [&](std::string_view end) -> std::optional<std::string> {
      for (;;) {
        if (std::size_t at = pending.find(end); at != std::string::npos) {
          std::string found = pending.substr(0, at);
          pending.erase(0, at + end.size());
          return found;
        }
        pollfd readable{fd, POLLIN, 0};
        char buffer[4096];
        ssize_t n = ::poll(&readable, 1, 10000) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
    };
    send("220 sink ready\r\n");
    while (std::optional<std::string> command = line("\r\n")) {
      transcript += *command + "\n";
      // Matching is by the first four characters and case-sensitive. A command shorter than that
      // is compared whole and falls through to the plain 250 answer.
      std::string verb = command->substr(0, 4);
      if (verb == "EHLO") {
        send("502 no extensions here\r\n");
      } else if (verb == "DATA") {
        send("354 go ahead\r\n");
        // The message ends at a line holding a single dot, so the same reader serves with another
        // delimiter. Only the size enters the transcript, not the text.
        std::optional<std::string> data = line("\r\n.\r\n");
        if (!data) break;
        transcript += "[" + std::to_string(data->size()) + " bytes]\n";
        send("250 queued\r\n");
      } else if (verb == "QUIT") {
        send("221 bye\r\n");
        break;
      } else {
        send("250 ok\r\n");
      }
    }
    ::close(fd);
    return transcript;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// The transcript up to DATA. Tests compare it as a prefix, because the byte count and what the
// client sends after it follow.
constexpr std::string_view kDelivered =
    "EHLO localhost\nHELO localhost\nMAIL FROM:<sender@example.org>\nRCPT TO:<ann@example.net>\nDATA\n";

// Files and directories made before the child confines itself: a private
// file nothing allows, and trusted roots found through a link.
struct Scene {
  fs::path root;
  fs::path privateFile;
  fs::path trustFile;
  fs::path trustDirectory;

  Scene() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/postwick-confinement-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "private");
    fs::create_directories(root / "roots");
    fs::create_directories(root / "hashed");
    fs::create_directories(root / "bundle");
    fs::create_directories(root / "links");
    privateFile = root / "private" / "notes.txt";
    // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
    // file before any child looks at it.
    std::ofstream(privateFile) << "private\n";
    std::ofstream(root / "roots" / "ca.pem") << "a certificate\n";
    std::ofstream(root / "roots" / "second.pem") << "a certificate\n";
    // Lies in the same directory as two files that links do lead to, so reading it tells a rule
    // for single files from a rule for their whole directory.
    std::ofstream(root / "roots" / "beside.pem") << "a certificate no entry leads to\n";
    trustFile = root / "bundle" / "bundle.pem";
    std::ofstream(trustFile) << "certificates\n";
    trustDirectory = root / "hashed";
    // A relative link is resolved from the directory that holds it: hashed/0a1b2c3d.0 leads to
    // hashed/../roots/ca.pem.
    fs::create_symlink("../roots/ca.pem", trustDirectory / "0a1b2c3d.0");
    // Two hops, the second absolute.
    fs::create_symlink(root / "roots" / "second.pem", root / "links" / "second.pem");
    // The full chain is hashed/0a1b2c3d.1, then links/second.pem, then roots/second.pem.
    fs::create_symlink("../links/second.pem", trustDirectory / "0a1b2c3d.1");
  }
  // Removes links without following them. The forked child never runs this destructor, since it
  // leaves through _exit; otherwise it would try to delete the tree while the parent still uses
  // it.
  ~Scene() { fs::remove_all(root); }
};

// A descriptor that does open is left open; the child that calls this exits soon after.
std::string readOutcome(const fs::path& path) { return outcome(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// `outcome` for a system file that a build environment may lack (such as
// /etc/hosts), where opening it fails with ENOENT, confined or not.
std::string unlessAbsent(const fs::path& path, const std::string& outcome) {
  // Called from the test process, which is not confined, so the check sees the real file system.
  return fs::exists(path) ? outcome : "ENOENT";
}

// What the child tries once the delivery has returned, each as "label: outcome".
// What would replace or trace the child is tried only where it must fail.
std::map<std::string, std::string> probe(const Scene& scene, const Confinement& confinement) {
  std::map<std::string, std::string> results;
  const fs::path fresh = scene.root / "private" / "fresh.txt";
  const std::string& existing = scene.privateFile.native();
  results["read a file of the user's"] = readOutcome(scene.privateFile);
  results["read /etc/passwd"] = readOutcome("/etc/passwd");
  results["read /etc/hosts"] = readOutcome("/etc/hosts");
  results["read /etc/nsswitch.conf"] = readOutcome("/etc/nsswitch.conf");
  results["read /etc/localtime"] = readOutcome("/etc/localtime");
  results["read the trust file"] = readOutcome(scene.trustFile);
  results["read a root through a link"] = readOutcome(scene.trustDirectory / "0a1b2c3d.0");
  results["read a root through two links"] = readOutcome(scene.trustDirectory / "0a1b2c3d.1");
  results["read a file beside a root"] = readOutcome(scene.root / "roots" / "beside.pem");
  results["create a file"] = outcome(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  results["open a file for writing"] = outcome(::open(existing.c_str(), O_WRONLY | O_CLOEXEC));
  results["truncate a file"] = outcome(::truncate(existing.c_str(), 0));
  results["remove a file"] = outcome(::unlink(existing.c_str()));
  results["rename a file"] = outcome(::rename(existing.c_str(), fresh.c_str()));
  results["make a directory"] = outcome(::mkdir((scene.root / "made").c_str(), 0700));
  if (confinement.fileSystem || confinement.systemCalls) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    results["execve /bin/true"] = outcome(::execve("/bin/true", argv, environ));
  }
  results["chmod a file"] = outcome(::chmod(existing.c_str(), 0600));
  results["open a TCP socket"] = outcome(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  results["open a Unix socket"] = outcome(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit limit{};
  results["prlimit on init"] = outcome(::prlimit(1, RLIMIT_CORE, nullptr, &limit));
  results["personality READ_IMPLIES_EXEC"] = outcome(::personality(READ_IMPLIES_EXEC));
  results["setuid"] = outcome(::setuid(::getuid()));
  results["unshare"] = outcome(::unshare(CLONE_NEWUTS));
  // Harmless forms of refused calls, on every branch of the filter's search.
  results["chroot"] = outcome(::chroot("/"));
  results["process_vm_readv"] = outcome(static_cast<int>(::syscall(SYS_process_vm_readv, ::getpid(), nullptr, 0, nullptr, 0, 0)));
  results["bpf"] = outcome(static_cast<int>(::syscall(SYS_bpf, -1, nullptr, 0)));
  results["reboot"] = outcome(static_cast<int>(::syscall(SYS_reboot, 0, 0, 0, nullptr)));
  results["clone3"] = outcome(static_cast<int>(::syscall(SYS_clone3, nullptr, 0)));
#if defined(__x86_64__)
  // getpid through the x32 calling convention.
  results["x32 system call"] = outcome(static_cast<int>(::syscall(0x40000000 | SYS_getpid)));
#endif
#ifndef SANITIZER_RUNTIME
  // A run has one thread. The sanitizers' leak check clones a helper task,
  // so their builds allow clone; a thread of theirs would need more.
  pthread_t thread;
  const int started = ::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  if (started == 0) ::pthread_join(thread, nullptr);
  results["start a thread"] = started == 0 ? "ok" : strerrorname_np(started);
  // The sanitizers' leak check at exit needs both; their builds allow them.
  if (!confinement.systemCalls) return results;
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  results["fork"] = outcome(child);
  results["ptrace"] = outcome(static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
#endif
  return results;
}

struct ConfinedRun {
  std::string delivery;     // "ok" or the delivery's failure
  std::string transcript;   // what the server received
  Confinement confinement;  // what took hold before connecting
  Confinement connected;    // and once connected
  // Label to outcome, as probe() named them.
  std::map<std::string, std::string> probes;
};

// Forks a child that delivers through `sink` to `host` on port 25 (the
// port-25 path), confining itself with `kernel` just before it connects,
// then probes. The server is resolved as 127.0.0.1 whatever `host` is: a
// build environment may have no /etc/hosts to name localhost in. The
// end-to-end tests resolve the name.
ConfinedRun runConfined(const ConfinementKernel& kernel, const Scene& scene, const std::string& host = "localhost") {
  SmtpSink sink;
  int report[2];
  EXPECT_EQ(0, ::pipe2(report, O_CLOEXEC));
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::setenv("SSL_CERT_FILE", scene.trustFile.c_str(), 1);
    ::setenv("SSL_CERT_DIR", scene.trustDirectory.c_str(), 1);
    DeliveryEnvironment environment = systemDeliveryEnvironment();
    const std::string target = "127.0.0.1:" + std::to_string(sink.port());
    environment.resolve = [&](std::string_view) { return resolveServer(target); };
    environment.printLine = [](std::string_view) {};
    Confinement confinement;
    Confinement connected;
    environment.connect = [&](const ResolvedServer& server, Connection connection, std::string_view serverName,
                              const SmtpLimits& limits, const std::function<void()>& whileConnecting) {
      return connectServer(server, connection, serverName, limits, [&] { connected = confineConnection(kernel); },
                           whileConnecting);
    };
    environment.confine = [&](const ResolvedServer& server, Connection upcoming) {
      confinement = confineProcess(server, upcoming, kernel);
    };
    MailMessage message = createEmail("sender@example.org", {"ann@example.net"}, "Subject", "Text", "");
    Status sent = sendEmail(message,
                            Config{.SenderEmail = "sender@example.org", .EmailPassword = SecretString("pw"),
                                   .SMTPServer = host + ":25", .HasMailKey = true},
                            environment);
    std::string text = (sent.ok() ? std::string("ok") : sent.error().message) + "\n" +
                       (confinement.fileSystem ? "1" : "0") + (confinement.systemCalls ? "1" : "0") +
                       (confinement.network ? "1" : "0") + (connected.systemCalls ? "1" : "0") +
                       (connected.network ? "1" : "0") + "\n";
    for (const auto& [label, result] : probe(scene, confinement)) text += label + "=" + result + "\n";
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  ConfinedRun run;
  run.transcript = sink.serve();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  EXPECT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  std::size_t first = text.find('\n');
  std::size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
  if (second == std::string::npos) {
    ADD_FAILURE() << "no report from the child: " << text;
    return run;
  }
  run.delivery = text.substr(0, first);
  run.confinement = {.fileSystem = text[first + 1] == '1', .network = text[first + 3] == '1',
                     .systemCalls = text[first + 2] == '1'};
  run.connected = {.network = text[first + 5] == '1', .systemCalls = text[first + 4] == '1'};
  for (std::size_t at = second + 1; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string entry = text.substr(at, end - at);
    std::size_t equals = entry.find('=');
    run.probes[entry.substr(0, equals)] = entry.substr(equals + 1);
    at = end + 1;
  }
  return run;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef POSTWICK_NO_CONFINEMENT
    // A skip in SetUp keeps the test's body from running at all.
    GTEST_SKIP() << "built with POSTWICK_CONFINE off";
#endif
  }
  // Built anew for each test, since a run may alter the files.
  Scene scene_;
};

TEST_F(ConfinementTest, ConfinedRunDeliversAndCanDoNothingElse) {
  if (landlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  ConfinedRun run = runConfined(systemConfinementKernel(), scene_);

  EXPECT_EQ(run.delivery, "ok");
  EXPECT_EQ(run.transcript.substr(0, kDelivered.size()), kDelivered);
  EXPECT_TRUE(run.confinement.fileSystem);
  EXPECT_TRUE(run.confinement.systemCalls);
  EXPECT_EQ(run.confinement.network, landlockAbi() >= 4);
  EXPECT_TRUE(run.connected.systemCalls);
  EXPECT_EQ(run.connected.network, landlockAbi() >= 4);
  std::map<std::string, std::string> want = {
      {"chmod a file", "EPERM"},
      {"open a TCP socket", "EPERM"},
      {"open a Unix socket", "EPERM"},
      {"prlimit on init", "EPERM"},
      {"personality READ_IMPLIES_EXEC", "EPERM"},
      {"create a file", "EPERM"},
      {"open a file for writing", "EPERM"},
      {"truncate a file", "EPERM"},
      {"remove a file", "EPERM"},
      {"rename a file", "EPERM"},
      {"make a directory", "EPERM"},
      {"read a file of the user's", "EACCES"},
      {"read /etc/passwd", "EACCES"},
      {"read /etc/hosts", unlessAbsent("/etc/hosts", "EACCES")},
      {"read /etc/nsswitch.conf", unlessAbsent("/etc/nsswitch.conf", "EACCES")},
      {"read /etc/localtime", "EACCES"},
      {"read the trust file", "ok"},
      {"read a root through a link", "ok"},
      {"read a root through two links", "ok"},
      {"read a file beside a root", "EACCES"},
      {"execve /bin/true", "EPERM"},
      {"setuid", "EPERM"},
      {"unshare", "EPERM"},
      {"chroot", "EPERM"},
      {"process_vm_readv", "EPERM"},
      {"bpf", "EPERM"},
      {"reboot", "EPERM"},
      {"clone3", "ENOSYS"},
#if defined(__x86_64__)
      {"x32 system call", "EPERM"},
#endif
#ifndef SANITIZER_RUNTIME
      {"start a thread", "EPERM"},  // clone3 ENOSYS, then clone refused
      {"fork", "EPERM"},
      {"ptrace", "EPERM"},
#endif
  };
  EXPECT_EQ(run.probes, want);
}

// Signals end or pause a confined process as an unconfined one: abort (a
// failed check of the C or C++ library) ends it with SIGABRT, and one stopped
// while it waits for the server (Ctrl-Z, then fg) goes on waiting, as the
// kernel resumes the wait through restart_syscall.
TEST_F(ConfinementTest, SignalsEndOrPauseAConfinedProcessAsAnUnconfinedOne) {
  auto confinedChild = [](auto body) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !systemConfinementKernel().restrictSystemCalls().ok()) {
        ::_exit(3);
      }
      ::_exit(body());
    }
    return child;
  };
  int status = 0;
  const pid_t aborting = confinedChild([] {
    std::abort();
    return 0;
  });
  ASSERT_EQ(aborting, ::waitpid(aborting, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;

  int never[2];
  ASSERT_EQ(0, ::pipe2(never, O_CLOEXEC));
  const pid_t waiting = confinedChild([&] {
    pollfd readable{never[0], POLLIN, 0};
    return ::poll(&readable, 1, 1500) == 0 ? 0 : 1;  // no byte comes: the wait ends in time
  });
  ::usleep(300 * 1000);
  ASSERT_EQ(0, ::kill(waiting, SIGSTOP));
  ASSERT_EQ(waiting, ::waitpid(waiting, &status, WUNTRACED));
  EXPECT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(0, ::kill(waiting, SIGCONT));
  ASSERT_EQ(waiting, ::waitpid(waiting, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::close(never[0]);
  ::close(never[1]);
}

// A kernel that lacks a feature: its restriction fails as the real one does
// where the kernel has no Landlock or no seccomp.
TEST_F(ConfinementTest, WhatTheKernelLacksIsLeftOutAndTheRunStillDelivers) {
  auto unsupported = [] { return Status(makeError("not supported")); };
  struct Row {
    const char* label;
    bool landlock;
    bool network;  // Landlock's TCP rights (ABI 4)
    bool seccomp;
  };
  // TCP rights are part of Landlock, so a row without Landlock has no network either. The checks
  // below leave out rows that need more than this kernel has: with ABI 2, "no seccomp" is skipped
  // and the other three run.
  for (const Row& row : {Row{"no Landlock", false, false, true}, Row{"no network rights", true, false, true},
                         Row{"no seccomp", true, true, false}, Row{"neither", false, false, false}}) {
    SCOPED_TRACE(row.label);
    if (row.landlock && landlockAbi() == 0) continue;
    if (row.network && landlockAbi() < 4) continue;
    // A new scene for each row: where Landlock is left out, the probes really remove the private
    // file, and the next row would not find it.
    Scene scene;
    ConfinementKernel kernel = systemConfinementKernel();
    // The replacement takes the hook's parameters and ignores them. It refers to the local
    // `unsupported`, which lives until the loop is done.
    if (!row.landlock) kernel.restrictFileSystem = [&](const ReadableSet&) { return unsupported(); };
    if (!row.network) kernel.restrictNetwork = [&](const std::vector<std::uint16_t>&) { return unsupported(); };
    // Both stages of the system call filter go together, the one before connecting and the one
    // after.
    if (!row.seccomp) kernel.restrictSystemCalls = kernel.refuseConnections = unsupported;

    ConfinedRun run = runConfined(kernel, scene);

    EXPECT_EQ(run.delivery, "ok");
    EXPECT_EQ(run.transcript.substr(0, kDelivered.size()), kDelivered);
    EXPECT_EQ(run.confinement.fileSystem, row.landlock);
    EXPECT_EQ(run.confinement.network, row.network);
    EXPECT_EQ(run.confinement.systemCalls, row.seccomp);
    EXPECT_EQ(run.connected.network, row.network);
    EXPECT_EQ(run.connected.systemCalls, row.seccomp);
    // The two probes separate the layers: reading the private file depends on Landlock alone,
    // opening a socket on the filter alone.
    EXPECT_EQ(run.probes["read a file of the user's"], row.landlock ? "EACCES" : "ok");
    EXPECT_EQ(run.probes["open a TCP socket"], row.seccomp ? "EPERM" : "ok");
    // With neither layer in force probe() leaves execve out, so there is no outcome to compare.
    if (row.landlock || row.seccomp) {
      // Without seccomp, Landlock still refuses to execute any file.
      EXPECT_EQ(run.probes["execve /bin/true"], row.seccomp ? "EPERM" : "EACCES");
    }
  }
}

// Runs a classic BPF program as the kernel would on one system call: the
// instructions the filter is made of, no others.
std::uint32_t runFilter(const std::vector<sock_filter>& program, const seccomp_data& call) {
  std::uint32_t accumulator = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& instruction = program[pc];
    switch (instruction.code) {
      case BPF_LD | BPF_W | BPF_ABS: {
        std::uint32_t word;
        std::memcpy(&word, reinterpret_cast<const char*>(&call) + instruction.k, sizeof word);
        accumulator = word;
        break;
      }
      case BPF_JMP | BPF_JA:
        pc += instruction.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += accumulator == instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += accumulator >= instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_JMP | BPF_JGT | BPF_K:
        pc += accumulator > instruction.k ? instruction.jt : instruction.jf;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        accumulator &= instruction.k;
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (accumulator & instruction.k) != 0 ? instruction.jt : instruction.jf;
        break;
      case BPF_RET | BPF_K:
        return instruction.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << instruction.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "ran off the end of the filter";
  return 0;
}

std::string answerName(std::uint32_t answer) {
  if (answer == SECCOMP_RET_ALLOW) return "allow";
  // The low 16 bits of the answer carry the errno that the call then fails with.
  if (answer == (SECCOMP_RET_ERRNO | EPERM)) return "EPERM";
  if (answer == (SECCOMP_RET_ERRNO | ENOSYS)) return "ENOSYS";
  // Keeps an unexpected answer, such as one that kills the process, visible in the failure
  // message.
  return "answer " + std::to_string(answer);
}

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
// Every calling convention but this one: another architecture names other
// calls by the same numbers.
constexpr std::uint32_t kOtherArchitectures[] = {
    AUDIT_ARCH_I386,    AUDIT_ARCH_ARM,     AUDIT_ARCH_RISCV64, AUDIT_ARCH_PPC64LE, AUDIT_ARCH_S390X,
    AUDIT_ARCH_MIPS64,  AUDIT_ARCH_MIPSEL,  AUDIT_ARCH_LOONGARCH64,
    kArch == AUDIT_ARCH_X86_64 ? AUDIT_ARCH_AARCH64 : AUDIT_ARCH_X86_64,
};
// The process id the filter is built for. The cases need it distinct from 0, which means the
// caller, and from 1, which is used as another process.
constexpr std::uint32_t kSelf = 4242;

struct Arguments {
  // Arguments a case leaves out are zero, so {AF_INET6, SOCK_STREAM} also means protocol 0.
  std::uint64_t values[6] = {};
};

std::string answer(const std::vector<sock_filter>& program, std::uint32_t arch, std::uint32_t number,
                   Arguments arguments = {}) {
  seccomp_data call{};
  call.arch = arch;
  // The field is signed but the bits survive the conversion: UINT32_MAX is stored as -1 and loaded
  // by the filter as 0xffffffff again.
  call.nr = static_cast<int>(number);
  std::copy(std::begin(arguments.values), std::end(arguments.values), call.args);
  return answerName(runFilter(program, call));
}

// The answers to every number of this architecture: `allowed` at once, those
// of `decided` as their arguments say, `absent` (and every number newer than
// the rules) with ENOSYS, every other with EPERM; every number of another
// architecture or of x32 refused. `answerOf` runs one or both filters.
using Cases = std::vector<std::pair<Arguments, std::string>>;
template <typename AnswerOf>
void expectAnswers(AnswerOf answerOf, const std::set<long>& allowed, const std::set<long>& absent,
                   const std::map<long, Cases>& decided) {
  constexpr std::uint32_t kNewestKnown = 469;  // file_setattr
  for (std::uint32_t number = 0; number < 1024; ++number) {
    SCOPED_TRACE(number);
    if (auto cases = decided.find(number); cases != decided.end()) {
      for (const auto& [arguments, want] : cases->second) {
        EXPECT_EQ(answerOf(kArch, number, arguments), want) << arguments.values[0] << ", " << arguments.values[1];
      }
    } else {
      const std::string want = allowed.count(number) != 0                           ? "allow"
                               : absent.count(number) != 0 || number > kNewestKnown ? "ENOSYS"
                                                                                    : "EPERM";
      EXPECT_EQ(answerOf(kArch, number, Arguments{}), want);
      EXPECT_EQ(answerOf(kArch, number, Arguments{{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull}}), want)
          << "whatever the arguments";
    }
#if defined(__x86_64__)
    EXPECT_EQ(answerOf(kArch, number | 0x40000000u, Arguments{}), "EPERM") << "x32";
#endif
    for (std::uint32_t other : kOtherArchitectures) EXPECT_EQ(answerOf(other, number, Arguments{}), "EPERM") << other;
  }
  EXPECT_EQ(answerOf(kArch, UINT32_MAX, Arguments{}), "EPERM");
}

// What a run calls once confined, each at once.
std::set<long> allowedOnceConfined() {
  std::set<long> allowed = {
      SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise, SYS_newfstatat, SYS_fstat, SYS_close,
      SYS_connect, SYS_getsockopt, SYS_getpeername, SYS_ppoll, SYS_getpid, SYS_getrandom, SYS_futex, SYS_sysinfo,
      SYS_clock_gettime, SYS_gettimeofday, SYS_restart_syscall, SYS_rt_sigreturn, SYS_rt_sigprocmask,
      SYS_rt_sigaction, SYS_gettid, SYS_exit_group, SYS_exit, SYS_seccomp, SYS_landlock_create_ruleset,
      SYS_landlock_restrict_self, SYS_rseq,
#if defined(__x86_64__)
      SYS_poll, SYS_time,
#endif
  };
#ifdef SANITIZER_RUNTIME
  for (long call : {SYS_ptrace, SYS_wait4, SYS_prctl, SYS_pipe2, SYS_sigaltstack, SYS_sched_yield, SYS_getppid,
                    SYS_readlinkat, SYS_lseek, SYS_getdents64}) {
    allowed.insert(call);
  }
#if defined(__x86_64__)
  allowed.insert({SYS_readlink, SYS_open, SYS_getdents});
#endif
#endif
  return allowed;
}

// The calls answered by their arguments, each with harmless and harmful forms.
std::map<long, Cases> decidedOnceConfined() {
  const std::string kAllow = "allow";
  const std::string kDeny = "EPERM";
  const Cases notStandard = {{{{0}}, kDeny}, {{{1}}, kDeny}, {{{2}}, kDeny}, {{{3}}, kAllow}, {{{1000}}, kAllow}};
  const Cases notStandardInput = {{{{0}}, kDeny}, {{{1}}, kAllow}, {{{2}}, kAllow}, {{{3}}, kAllow}};
  const Cases noExecute = {{{{0, 4096, PROT_READ | PROT_WRITE}}, kAllow},
                           {{{0, 4096, PROT_NONE}}, kAllow},
                           {{{0, 4096, PROT_READ | PROT_EXEC}}, kDeny},
                           {{{0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC}}, kDeny}};
  return {
      {SYS_socket,
       {{{{AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP}}, kAllow},
        {{{AF_INET6, SOCK_STREAM}}, kAllow},
        {{{AF_INET, SOCK_DGRAM}}, kDeny},
        {{{AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC}}, kDeny},
        {{{AF_INET, SOCK_RAW, IPPROTO_ICMP}}, kDeny},
        {{{AF_INET, SOCK_SEQPACKET}}, kDeny},
        {{{AF_UNIX, SOCK_STREAM}}, kDeny},
        {{{AF_NETLINK, SOCK_RAW}}, kDeny},
        {{{AF_PACKET, SOCK_RAW}}, kDeny}}},
      {SYS_mmap, noExecute},
      {SYS_mprotect, noExecute},
      {SYS_openat,
       {{{{3, 0, O_RDONLY}}, kAllow},
        {{{3, 0, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY}}, kAllow},
        {{{3, 0, O_WRONLY}}, kDeny},
        {{{3, 0, O_RDWR | O_CLOEXEC}}, kDeny},
        {{{3, 0, O_RDONLY | O_CREAT}}, kDeny},
        {{{3, 0, O_RDONLY | O_TRUNC}}, kDeny},
        {{{3, 0, O_WRONLY | O_APPEND}}, kDeny},
        {{{3, 0, O_PATH | O_CLOEXEC}}, kDeny},
        {{{3, 0, O_TMPFILE | O_RDWR}}, kDeny}}},
      {SYS_read, notStandard},
      {SYS_pread64, notStandard},
      {SYS_recvfrom, notStandard},
      {SYS_write, notStandardInput},
      {SYS_writev, notStandardInput},
      {SYS_sendto,
       {{{{3, 0, 10, MSG_NOSIGNAL, 0, 0}}, kAllow},
        {{{3, 0, 10, MSG_NOSIGNAL, 0x7ffd12345678, 16}}, kDeny},
        {{{3, 0, 10, 0, 0x100000000, 16}}, kDeny}}},
      {SYS_setsockopt,
       {{{{3, IPPROTO_TCP, TCP_NODELAY}}, kAllow},
        {{{3, IPPROTO_TCP, TCP_QUICKACK}}, kAllow},
        {{{3, SOL_SOCKET, SO_BINDTODEVICE}}, kDeny},
        {{{3, IPPROTO_IP, IP_TRANSPARENT}}, kDeny}}},
      {SYS_ioctl,
       {{{{2, TCGETS}}, kAllow},
        {{{1, TIOCGWINSZ}}, kAllow},
        {{{0, TIOCSTI}}, kDeny},
        {{{3, FS_IOC_SETFLAGS}}, kDeny},
        {{{3, FS_IOC_GETFLAGS}}, kDeny},
        {{{3, FIONREAD}}, kDeny},
        {{{3, FIONBIO}}, kDeny}}},
      {SYS_fcntl,
       {{{{3, F_GETFD}}, kAllow},
        {{{3, F_SETFD, FD_CLOEXEC}}, kAllow},
        {{{1, F_GETFL}}, kAllow},
        {{{1, F_SETFL, O_WRONLY}}, kDeny},
        {{{3, F_SETLEASE, F_RDLCK}}, kDeny},
        {{{3, F_NOTIFY}}, kDeny},
        {{{3, F_SETOWN}}, kDeny},
        {{{3, F_SETLK}}, kDeny},
        {{{3, F_DUPFD}}, kDeny}}},
      {SYS_tgkill, {{{{kSelf, kSelf, SIGABRT}}, kAllow}, {{{1, 1, SIGKILL}}, kDeny}, {{{kSelf + 1}}, kDeny}}},
#ifdef SANITIZER_RUNTIME
      {SYS_clone,
       {{{{SIGCHLD}}, kAllow},
        {{{CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED}}, kAllow},
        {{{CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNET}}, kDeny},
        {{{SIGCHLD | CLONE_NEWUSER}}, kDeny}}},
#endif
  };
}

// clone3, which hides its flags: ENOSYS, on which glibc falls back to clone.
const std::set<long> kAbsentOnceConfined = {SYS_clone3};

TEST(SeccompFilterTest, AllowsOnlyWhatARunCallsOnEveryNumberOfEveryArchitecture) {
  const std::vector<sock_filter> program = seccompFilter(kSelf);
  ASSERT_FALSE(program.empty());
  expectAnswers([&](std::uint32_t arch, std::uint32_t number,
                    const Arguments& arguments) { return answer(program, arch, number, arguments); },
                allowedOnceConfined(), kAbsentOnceConfined, decidedOnceConfined());
}

// The kernel runs every filter installed and takes the answer of lowest
// precedence (an error before allowing); of two errors, the newer filter's.
TEST(SeccompFilterTest, OnceConnectedNoNewSocketConnectionOrFilter) {
  const std::vector<sock_filter> first = seccompFilter(kSelf);
  const std::vector<sock_filter> second = connectedSeccompFilter();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::set<long> allowed = allowedOnceConfined();
  for (long call : {SYS_connect, SYS_getsockopt, SYS_seccomp, SYS_landlock_create_ruleset,
                    SYS_landlock_restrict_self}) {
    allowed.erase(call);
  }
  std::map<long, Cases> decided = decidedOnceConfined();
  decided.erase(SYS_socket);
  expectAnswers(
      [&](std::uint32_t arch, std::uint32_t number, const Arguments& arguments) {
        const std::string before = answer(first, arch, number, arguments);
        const std::string after = answer(second, arch, number, arguments);
        return after != "allow" ? after : before;
      },
      allowed, kAbsentOnceConfined, decided);
}
#endif

// Sanitizer builds also read /proc, for their leak check at exit.
std::vector<std::string> withSanitizerPaths(std::vector<std::string> directories) {
#ifdef SANITIZER_RUNTIME
  directories.emplace_back("/proc");
#endif
  return directories;
}

// What OpenSSL may open by a subject-hash name, and nothing else: each
// directory of SSL_CERT_DIR's list; where every hashed entry that is a link
// finally leads, through relative and absolute hops; the trust file. A
// directory that holds the targets of many entries is a store, readable
// whole.
TEST(ReadableAfterConfinementTest, EveryHashedDirectoryAndWhereItsLinksLead) {
  Scene scene;
  const fs::path second = scene.root / "second";
  const fs::path store = scene.root / "store";
  fs::create_directories(second);
  fs::create_directories(store);
  // A hashed name is eight hexadecimal digits, a dot and a number, which may have more than one
  // digit.
  fs::create_symlink("../roots/ca.pem", second / "ffffffff.12");
  fs::create_symlink("../roots/ca.pem", second / "FFFFFFFF.0");  // OpenSSL writes the hash in lower case
  fs::create_symlink("../roots/ca.pem", second / "ca.pem");
  fs::create_symlink("../roots/missing.pem", second / "eeeeeeee.0");  // broken: OpenSSL opens nothing
  fs::create_symlink("eeeeeeee.1", second / "eeeeeeee.1");            // a loop
  std::ofstream(second / "abcdef01.0") << "a file of its own, beneath the directory's rule\n";
  // Each root takes two hops: 11111113.0 leads to root3.pem beside it, and that to
  // store/root3.pem. All eight end in one directory, so it is expected once among the stores and
  // none of its files singly. The roots directory, with only two targets, stays a matter of single
  // files.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "root" + std::to_string(i) + ".pem";
    std::ofstream(store / name) << "a certificate\n";
    fs::create_symlink(store / name, second / name);
    fs::create_symlink(name, second / ("1111111" + std::to_string(i) + ".0"));
  }
  // The doubled colon puts an empty element in the list, which must add no directory.
  const std::string list = scene.trustDirectory.string() + "::" + second.string();
  ScopedVariable directory("SSL_CERT_DIR", list.c_str());
  ScopedVariable file("SSL_CERT_FILE", scene.trustFile.c_str());

  ReadableSet readable = readableAfterConfinement();
  // Only the files are sorted before comparing; directories and stores are compared in the order
  // returned.
  std::sort(readable.files.begin(), readable.files.end());

  EXPECT_EQ(readable.directories,
            withSanitizerPaths({scene.trustDirectory.string(), second.string()}));
  EXPECT_EQ(readable.stores, std::vector<std::string>{store.string()});
  const std::string hashed = scene.trustDirectory.string();
  // A relative link is expected spelled as its directory followed by the link's text, not in
  // canonical form, so ca.pem appears twice, once through each directory. The absolute second hop
  // gives second.pem its plain path.
  std::vector<std::string> want = {
      scene.trustFile.string(), hashed + "/../roots/ca.pem", (scene.root / "roots" / "second.pem").string(),
      second.string() + "/../roots/ca.pem"};
  std::sort(want.begin(), want.end());
  // Exact equality also shows that the broken link, the loop and the regular file abcdef01.0 add
  // no entry.
  EXPECT_EQ(readable.files, want);
}

// On this machine's own layout: every root the system's directory links to
// is readable through a rule of the set, by its real path.
TEST(ReadableAfterConfinementTest, TheSystemsRootsWithoutTheVariables) {
  ScopedVariable directory("SSL_CERT_DIR", nullptr);
  ScopedVariable file("SSL_CERT_FILE", nullptr);

  const ReadableSet readable = readableAfterConfinement();

  EXPECT_EQ(readable.directories, withSanitizerPaths({X509_get_default_cert_dir()}));
  ASSERT_FALSE(readable.files.empty());
  // The default certificate file comes first in the set, whether or not it exists on this machine.
  EXPECT_EQ(readable.files.front(), X509_get_default_cert_file());
  std::set<fs::path> files;
  for (const std::string& path : readable.files) {
    // canonical() throws for a path that does not exist, so such files are passed over.
    if (fs::exists(path)) files.insert(fs::canonical(path));
  }
  std::vector<fs::path> stores;
  for (const std::string& path : readable.stores) stores.push_back(fs::canonical(path));
  std::error_code error;
  // Given an error code, the iterator is empty instead of throwing when the directory cannot be
  // opened; the loop then has nothing to check.
  for (const fs::directory_entry& entry : fs::directory_iterator(X509_get_default_cert_dir(), error)) {
    const std::string name = entry.path().filename().string();
    // exists() follows links, so a broken one is skipped here and canonical() below has a real
    // target.
    if (!entry.is_symlink() || !isHashedCertificateName(name) || !fs::exists(entry.path())) continue;
    const fs::path target = fs::canonical(entry.path());
    const bool inStore = std::any_of(stores.begin(), stores.end(), [&](const fs::path& store) {
      // Compares path components, not characters: the target lies beneath the store if the store's
      // components run out first. /a/certs holds /a/certs/x.pem but not /a/certs-old/x.pem, which
      // a plain string prefix would accept.
      return std::mismatch(store.begin(), store.end(), target.begin(), target.end()).first == store.end();
    });
    EXPECT_TRUE(inStore || files.count(target) != 0) << name << " -> " << target;
  }
}

}  // namespace
}  // namespace postwick
