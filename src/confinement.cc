#include "confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "file_descriptor.h"
#include "transport.h"
#include "trust.h"

// The installed kernel headers may predate the newer Landlock ABIs; these
// values are fixed by the kernel's user-space interface.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#define LANDLOCK_RULE_NET_PORT 2
struct landlock_net_port_attr {
  __u64 allowed_access;
  __u64 port;
} __attribute__((packed));
#endif
// Likewise the system calls newer than the installed headers: numbered alike
// on every architecture since 5.1.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#define SYS_getxattrat 464
#define SYS_listxattrat 465
#define SYS_removexattrat 466
#endif

// Sanitizer builds only: the runtimes check for leaks at exit from a helper
// process that they clone and that attaches to the program with ptrace and
// reads /proc; and they name functions and lines in a report through a
// symbolizer program that they start at the first report.
#if defined(__SANITIZE_ADDRESS__)
#define POSTWICK_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POSTWICK_SANITIZER_RUNTIME 1
#endif
#endif
#ifdef POSTWICK_SANITIZER_RUNTIME
#include <sanitizer/common_interface_defs.h>
#endif

namespace postwick {
namespace {

#ifdef POSTWICK_NO_CONFINEMENT
constexpr bool kConfinementBuilt = false;  // a developer's build for debugging
#else
constexpr bool kConfinementBuilt = true;
#endif

// What a run reads once it has confined itself, found by tracing runs of
// every path (TLS from the first byte, STARTTLS on port 25, plain to a local
// server) with strace -f -e trace=%file. The server's address is resolved
// before confining, so no name-service file, module, cache or DNS socket is
// needed after it, whatever nsswitch.conf says.
//
//   trusted roots (OpenSSL)        the SSL_CERT_DIR directories or the system's
//                                  (/usr/lib/ssl/certs -> /etc/ssl/certs), a
//                                  listing and then one <hash>.N per issuer,
//                                  opened through whatever links it is (on
//                                  Debian two hops into
//                                  /usr/share/ca-certificates, on Arch one
//                                  into /etc/ca-certificates/extracted); the
//                                  SSL_CERT_FILE file or the system's bundle
//                                  (/usr/lib/ssl/cert.pem), through its links
//   TLS configuration              /usr/lib/ssl/openssl.cnf at the first
//                                  handshake after STARTTLS (loaded before
//                                  confining instead for TLS from the first
//                                  byte, and for one that reads other files)
//
// Everything else the run reads (configuration, attachment, media types, the
// shared libraries) comes before the delivery connects; the time zone
// (/etc/localtime, or the zoneinfo file TZ names) is read by tzset before
// confining, and the log line's local time reads nothing more.

int landlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Every file-system right of `abi`: handled rights not granted by a rule are
// refused.
std::uint64_t fileSystemRights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                         LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                         LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                         LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                         LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                         LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// The ruleset attribute as it has grown with the ABIs; the kernel is given
// the prefix it knows. Network rights (ABI 4) are a layer of their own
// (restrictNetworkWithLandlock).
struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

// Adds a rule that grants `access` beneath what `fd` is, or reports the
// kernel's refusal.
bool addPathRule(int ruleset, int fd, std::uint64_t access) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = access;
  rule.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

Status restrictFileSystemWithLandlock(const ReadableSet& readable) {
  const int abi = landlockAbi();
  if (abi == 0) return makeError("Landlock is not supported");
  RulesetAttributes attributes{fileSystemRights(abi), 0, 0};
  std::size_t size = sizeof attributes.handledAccessFs;
  if (abi >= 6) {
    // No signals to, and no abstract sockets of, processes outside.
    attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    size = sizeof attributes;
  }
  const FileDescriptor ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
  if (ruleset.get() < 0) return makeError("Landlock ruleset refused");

  for (const std::string& path : readable.directories) {
    const FileDescriptor beneath(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (beneath.get() < 0) continue;
    // A rule for a file that holds a directory's right is refused (EINVAL):
    // the file's own right alone then. Trying is cheaper than asking first.
    if (!addPathRule(ruleset.get(), beneath.get(), LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR) &&
        errno == EINVAL) {
      (void)addPathRule(ruleset.get(), beneath.get(), LANDLOCK_ACCESS_FS_READ_FILE);
    }
  }
  for (const std::string& path : readable.stores) {
    const FileDescriptor beneath(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (beneath.get() >= 0) (void)addPathRule(ruleset.get(), beneath.get(), LANDLOCK_ACCESS_FS_READ_FILE);
  }
  // Opening follows every link to the file itself, where the rule goes. A
  // directory at the end of one would open everything beneath it to reading,
  // and OpenSSL cannot read a certificate from it anyway.
  for (const std::string& path : readable.files) {
    const FileDescriptor target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (target.get() < 0 || ::fstat(target.get(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
    (void)addPathRule(ruleset.get(), target.get(), LANDLOCK_ACCESS_FS_READ_FILE);
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return makeError("Landlock refused");
  return {};
}

// A Landlock layer of TCP rights alone: connecting to `ports` only (none: to
// no port at all), and binding to none.
Status restrictNetworkWithLandlock(const std::vector<std::uint16_t>& ports) {
  if (landlockAbi() < 4) return makeError("Landlock has no network rights");
  RulesetAttributes attributes{0, LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP, 0};
  const FileDescriptor ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attributes, offsetof(RulesetAttributes, scoped), 0)));
  if (ruleset.get() < 0) return makeError("Landlock ruleset refused");
  for (std::uint16_t port : ports) {
    landlock_net_port_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_NET_CONNECT_TCP;
    rule.port = port;
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_NET_PORT, &rule, 0) != 0) {
      return makeError("Landlock rule refused");
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return makeError("Landlock refused");
  return {};
}

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && !defined(__ILP32__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;  // no filter for this architecture
#endif

// What a filter answers a system call with: at once, or after a look at its
// arguments (see writeArgumentCheck).
enum class Answer : std::uint8_t {
  kAllow,
  kDeny,             // EPERM
  kNoSystemCall,     // ENOSYS, as from a kernel without the call
  kInternetStream,   // socket: an IPv4 or IPv6 stream
  kNoExecute,        // mmap, mprotect: never PROT_EXEC
  kReadOnly,         // openat: for reading, never creating, truncating or O_PATH
  kNotStandard,      // the first argument, a descriptor, none of 0, 1 and 2
  kNotStandardInput, // the first argument, a descriptor, not 0
  kNoAddress,        // sendto: to the socket's own peer, no address given
  kTcpOption,        // setsockopt: an option of TCP's own level
  kTerminalQuery,    // ioctl: the requests of kIoctlRequests
  kDescriptorQuery,  // fcntl: the commands of kFcntlCommands
  kOwnProcess,       // the first argument the process's own id
  kNoNewNamespace,   // clone without a namespace flag (sanitizer builds)
  kAsBefore,         // once connected: as from confining on
};
constexpr std::size_t kAnswers = static_cast<std::size_t>(Answer::kAsBefore);

// One system call: its answer from confining on, and once the server's
// connection stands.
struct Rule {
  long call;
  Answer answer;
  Answer connected = Answer::kAsBefore;
};

// The calls of this architecture from the first to the newest that these
// rules were written for: every one the rules do not name is refused with
// EPERM. A number above it is a call newer than the rules (file_setattr,
// Linux 6.17): refused with ENOSYS, as a kernel that lacks it would, so that a
// library that tries it falls back to an older call as it does there.
constexpr std::uint32_t kNewestKnownCall = 469;

// What a confined run still calls, found by tracing with strace -f every path
// from the call that installs the filter to the exit (TLS from the first
// byte, STARTTLS, plain; PLAIN and LOGIN; an attachment streamed from a file
// and one read into memory; every failure of the end-to-end tests, out of
// memory and the descriptor limits among them) on Debian 12 (glibc 2.36,
// OpenSSL 3.0) and Debian 13 (glibc 2.41, OpenSSL 3.5), release and sanitizer
// builds. Everything else is refused: EPERM, or ENOSYS where a library falls
// back on it. Before confining, the program has read its configuration and
// attachment (or opened a file to stream), resolved the server, walked the
// trusted roots' links and loaded every library it uses, so nothing is
// listed, loaded or executed afterwards.
constexpr Rule kConfinedRules[] = {
    // Memory: the allocator's heap and mappings, never executable.
    {SYS_brk, Answer::kAllow},
    {SYS_mmap, Answer::kNoExecute},
    {SYS_mprotect, Answer::kNoExecute},
    {SYS_munmap, Answer::kAllow},
    {SYS_mremap, Answer::kAllow},   // realloc of a mapped block, which keeps its protection
    {SYS_madvise, Answer::kAllow},  // free handing pages back
    // Files: what verifying the server still opens (the trusted roots, their
    // hashed directories, the TLS configuration at a first handshake after
    // STARTTLS), which Landlock holds to the readable set; and the attachment
    // streamed by pread64. The standard input is /dev/null by then, and no
    // standard descriptor is read: one that is a terminal holds what the
    // user types.
    {SYS_openat, Answer::kReadOnly},
    {SYS_read, Answer::kNotStandard},
    {SYS_pread64, Answer::kNotStandard},
    {SYS_newfstatat, Answer::kAllow},  // OpenSSL's lookup by path; fstat of glibc 2.36
    {SYS_fstat, Answer::kAllow},       // fstat of glibc 2.41
    {SYS_close, Answer::kAllow},
    {SYS_fcntl, Answer::kDescriptorQuery},
    {SYS_ioctl, Answer::kTerminalQuery},
    // Output: the log line on standard error; never standard input.
    {SYS_write, Answer::kNotStandardInput},
    {SYS_writev, Answer::kNotStandardInput},
    // The server's connection: one TCP socket, connected where Landlock
    // allows (the server's port); once it stands, no other.
    {SYS_socket, Answer::kInternetStream, Answer::kDeny},
    {SYS_connect, Answer::kAllow, Answer::kDeny},
    {SYS_getsockopt, Answer::kAllow, Answer::kDeny},  // SO_ERROR of a connection in progress
    {SYS_setsockopt, Answer::kTcpOption},             // TCP_NODELAY, TCP_QUICKACK
    {SYS_getpeername, Answer::kAllow},                // the server's port in a failure's text
    {SYS_sendto, Answer::kNoAddress},                 // send
    {SYS_recvfrom, Answer::kNotStandard},             // recv
#ifdef SYS_poll
    {SYS_poll, Answer::kAllow},
#endif
    {SYS_ppoll, Answer::kAllow},  // poll where there is no poll call (AArch64)
    // The process itself.
    {SYS_getpid, Answer::kAllow},     // OpenSSL's check for a fork, at each random draw
    {SYS_getrandom, Answer::kAllow},  // OpenSSL's seed
    {SYS_futex, Answer::kAllow},      // the locks of the C library and OpenSSL
    {SYS_sysinfo, Answer::kAllow},    // glibc 2.36's qsort, asking for the memory size
    {SYS_clock_gettime, Answer::kAllow},  // the time, where the vDSO leaves it to the kernel
    {SYS_gettimeofday, Answer::kAllow},
#ifdef SYS_time
    {SYS_time, Answer::kAllow},
#endif
    {SYS_restart_syscall, Answer::kAllow},  // a poll resumed after the process was stopped
    {SYS_rt_sigreturn, Answer::kAllow},     // the end of a signal handler
    // abort (a failed check of the C or C++ library) ends the run with
    // SIGABRT, as unconfined: it masks signals, resets the handler and sends
    // the signal to its own thread.
    {SYS_rt_sigprocmask, Answer::kAllow},
    {SYS_rt_sigaction, Answer::kAllow},
    {SYS_gettid, Answer::kAllow},
    {SYS_tgkill, Answer::kOwnProcess},
    {SYS_exit_group, Answer::kAllow},
    {SYS_exit, Answer::kAllow},
    // The second stage, once connected, which only takes more away; after it
    // nothing is added.
    {SYS_seccomp, Answer::kAllow, Answer::kDeny},
    {SYS_landlock_create_ruleset, Answer::kAllow, Answer::kDeny},
    {SYS_landlock_restrict_self, Answer::kAllow, Answer::kDeny},
    // No new thread or process: clone3 hides its flags in memory the filter
    // cannot read, and glibc takes ENOSYS for a kernel without it and falls
    // back to clone, refused. A thread that starts all the same (in the
    // sanitizer builds) registers its restartable sequences, which glibc
    // takes for a fatal error if it fails where the first thread's worked;
    // rseq concerns the calling thread alone.
    {SYS_clone3, Answer::kNoSystemCall},
    {SYS_rseq, Answer::kAllow},
#ifdef POSTWICK_SANITIZER_RUNTIME
    // Sanitizer builds only: the leak check at exit runs in a helper task
    // that the runtime clones and that attaches to the program with ptrace,
    // after listing its threads in /proc and reading its mappings there
    // (with calls of its own: open and getdents on x86-64); the runtime
    // probes memory through a pipe and handles signals on an alternate stack.
    {SYS_clone, Answer::kNoNewNamespace},
    {SYS_getdents64, Answer::kAllow},
#ifdef SYS_open
    {SYS_open, Answer::kAllow},
    {SYS_getdents, Answer::kAllow},
#endif
    {SYS_lseek, Answer::kAllow},
    {SYS_ptrace, Answer::kAllow},
    {SYS_wait4, Answer::kAllow},
    {SYS_prctl, Answer::kAllow},
    {SYS_pipe2, Answer::kAllow},
    {SYS_sigaltstack, Answer::kAllow},
    {SYS_sched_yield, Answer::kAllow},
    {SYS_getppid, Answer::kAllow},
    {SYS_readlinkat, Answer::kAllow},
#ifdef SYS_readlink
    {SYS_readlink, Answer::kAllow},
#endif
#endif
};

// isatty (the C library asks it of standard error before its first write
// there) and a terminal's size: both only read.
constexpr std::uint32_t kIoctlRequests[] = {TCGETS, TIOCGWINSZ};

// A descriptor's close-on-exec flag and its status flags read (fdopendir
// reads them), the close-on-exec flag set; never the status flags set (the
// O_APPEND of an inherited log), a lease, a lock, a signal, or a watch.
constexpr std::uint32_t kFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL};

// What openat may ask besides reading.
constexpr std::uint32_t kReadOnlyOpenFlags = O_CLOEXEC | O_NONBLOCK | O_DIRECTORY | O_NOCTTY | O_NOFOLLOW;

constexpr std::uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                         CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The numbers from `first` up to the next range's first, answered alike.
struct NumberRange {
  std::uint32_t first;
  Answer answer;
};

// From bit 30 on, the x32 calls on x86-64, and no call on AArch64.
constexpr std::uint32_t kX32Calls = 0x40000000u;

// Every system call number, in ranges: the rules' calls by their answers
// (`connected`: once connected, where that differs, and every other number
// allowed, the first filter deciding); every other number refused, with
// EPERM up to kNewestKnownCall and ENOSYS after it; the x32 calls with EPERM.
template <std::size_t N>
std::vector<NumberRange> numberRanges(const Rule (&rules)[N], bool connected) {
  auto fallback = [&](std::uint32_t number) {
    if (number >= kX32Calls) return Answer::kDeny;
    if (connected) return Answer::kAllow;
    return number <= kNewestKnownCall ? Answer::kDeny : Answer::kNoSystemCall;
  };
  std::vector<std::uint32_t> starts = {0, kNewestKnownCall + 1, kX32Calls};
  for (const Rule& rule : rules) {
    starts.push_back(static_cast<std::uint32_t>(rule.call));
    starts.push_back(static_cast<std::uint32_t>(rule.call) + 1);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  std::vector<NumberRange> ranges;
  for (std::uint32_t first : starts) {
    Answer answer = fallback(first);
    for (const Rule& rule : rules) {
      if (static_cast<std::uint32_t>(rule.call) != first) continue;
      if (!connected) {
        answer = rule.answer;
      } else if (rule.connected != Answer::kAsBefore) {
        answer = rule.connected;
      }
    }
    if (ranges.empty() || ranges.back().answer != answer) ranges.push_back({first, answer});
  }
  return ranges;
}

// A classic BPF program written with labels in place of jump offsets, which
// jump forward only and by at most 255 instructions; finish() fills them in,
// or returns nothing when one would jump too far.
class ProgramWriter {
 public:
  using Label = std::size_t;
  static constexpr Label kNext = SIZE_MAX;  // the next instruction

  Label label() {
    labels_.push_back(SIZE_MAX);
    return labels_.size() - 1;
  }
  void bind(Label at) { labels_[at] = code_.size(); }
  void statement(std::uint16_t code, std::uint32_t k) { code_.push_back({BPF_STMT(code, k), kNext, kNext}); }
  // The low word of the argument, or its high word (both architectures are
  // little-endian).
  void loadArgument(int index, bool high = false) {
    statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                                                   index * sizeof(std::uint64_t) + (high ? 4 : 0)));
  }
  void jump(std::uint16_t test, std::uint32_t k, Label ifTrue, Label ifFalse) {
    code_.push_back({BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, 0), ifTrue, ifFalse});
  }
  void jumpTo(Label to) { code_.push_back({BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0), to, to}); }

  std::optional<std::vector<sock_filter>> finish() const {
    std::vector<sock_filter> program;
    program.reserve(code_.size());
    for (std::size_t at = 0; at < code_.size(); ++at) {
      sock_filter instruction = code_[at].instruction;
      for (auto [target, offset] : {std::pair{code_[at].ifTrue, &instruction.jt}, {code_[at].ifFalse, &instruction.jf}}) {
        const std::size_t to = target == kNext ? at + 1 : labels_[target];
        if (to <= at || to - at - 1 > UINT8_MAX) return std::nullopt;
        *offset = static_cast<std::uint8_t>(to - at - 1);
      }
      if (instruction.code == (BPF_JMP | BPF_JA)) {  // an offset of 32 bits, in k
        instruction.k = instruction.jt;
        instruction.jt = instruction.jf = 0;
      }
      program.push_back(instruction);
    }
    return program;
  }

 private:
  struct Pending {
    sock_filter instruction;
    Label ifTrue;
    Label ifFalse;
  };
  std::vector<Pending> code_;
  std::vector<std::size_t> labels_;
};

// When it installs a filter the kernel runs it on every system call number
// below its count of them (some 460 today), to learn which it may allow
// without running it again; balancing the search over that span decides the
// wide ranges of allowed numbers in few steps.
constexpr std::uint32_t kNumbersTried = 512;

// A binary search over the ranges, one JGE per split, each test jumping on to
// the test that decides further or to the answer's code.
class SearchWriter {
 public:
  SearchWriter(const std::vector<NumberRange>& ranges, ProgramWriter& program,
               const std::vector<ProgramWriter::Label>& answers)
      : ranges_(ranges), program_(program), answers_(answers) {}

  void write(std::size_t from, std::size_t to) {
    if (to - from < 2) {
      program_.jumpTo(answerOf(from));  // a search of one range
      return;
    }
    const std::size_t split = balancedSplit(from, to);
    const ProgramWriter::Label right = to - split == 1 ? answerOf(split) : program_.label();
    const ProgramWriter::Label left = split - from == 1 ? answerOf(from) : ProgramWriter::kNext;
    program_.jump(BPF_JGE, ranges_[split].first, right, left);
    if (split - from > 1) write(from, split);
    if (to - split > 1) {
      program_.bind(right);
      write(split, to);
    }
  }

 private:
  ProgramWriter::Label answerOf(std::size_t range) const {
    return answers_[static_cast<std::size_t>(ranges_[range].answer)];
  }

  std::uint32_t tried(std::size_t from, std::size_t to) const {
    const std::uint32_t start = std::min(ranges_[from].first, kNumbersTried);
    const std::uint32_t end = to < ranges_.size() ? std::min(ranges_[to].first, kNumbersTried) : kNumbersTried;
    return end - start;
  }

  std::size_t balancedSplit(std::size_t from, std::size_t to) const {
    const std::uint32_t total = tried(from, to);
    std::size_t best = from + 1;
    std::uint32_t bestImbalance = UINT32_MAX;
    for (std::size_t split = from + 1; split < to; ++split) {
      const std::uint32_t below = tried(from, split) * 2;
      const std::uint32_t imbalance = below > total ? below - total : total - below;
      if (imbalance < bestImbalance) {
        best = split;
        bestImbalance = imbalance;
      }
    }
    return best;
  }

  const std::vector<NumberRange>& ranges_;
  ProgramWriter& program_;
  const std::vector<ProgramWriter::Label>& answers_;
};

// The code that decides a call by its arguments, ending at `allow` or `deny`.
// Each argument checked but sendto's address is an int or an unsigned int to
// the kernel, which reads its low word alone.
void writeArgumentCheck(ProgramWriter& program, Answer answer, std::uint32_t self, ProgramWriter::Label allow,
                        ProgramWriter::Label deny) {
  using W = ProgramWriter;
  auto oneOf = [&](int index, std::initializer_list<std::uint32_t> values) {
    program.loadArgument(index);
    for (std::uint32_t value : values) program.jump(BPF_JEQ, value, allow, W::kNext);
    program.jumpTo(deny);
  };
  switch (answer) {
    case Answer::kInternetStream: {
      const W::Label internet = program.label();
      program.loadArgument(0);
      program.jump(BPF_JEQ, AF_INET, internet, W::kNext);
      program.jump(BPF_JEQ, AF_INET6, internet, deny);
      program.bind(internet);
      program.loadArgument(1);
      program.statement(BPF_ALU | BPF_AND | BPF_K, ~static_cast<std::uint32_t>(SOCK_NONBLOCK | SOCK_CLOEXEC));
      program.jump(BPF_JEQ, SOCK_STREAM, allow, deny);
      return;
    }
    case Answer::kNoExecute:
      program.loadArgument(2);
      program.jump(BPF_JSET, PROT_EXEC, deny, allow);
      return;
    case Answer::kReadOnly:
      program.loadArgument(2);
      program.statement(BPF_ALU | BPF_AND | BPF_K, ~kReadOnlyOpenFlags);  // O_RDONLY is 0
      program.jump(BPF_JEQ, 0, allow, deny);
      return;
    case Answer::kNotStandard:
      program.loadArgument(0);
      program.jump(BPF_JGT, STDERR_FILENO, allow, deny);
      return;
    case Answer::kNotStandardInput:
      program.loadArgument(0);
      program.jump(BPF_JEQ, STDIN_FILENO, deny, allow);
      return;
    case Answer::kNoAddress:
      program.loadArgument(4);
      program.jump(BPF_JEQ, 0, W::kNext, deny);
      program.loadArgument(4, true);
      program.jump(BPF_JEQ, 0, allow, deny);
      return;
    case Answer::kTcpOption:
      oneOf(1, {IPPROTO_TCP});
      return;
    case Answer::kTerminalQuery:
      program.loadArgument(1);
      for (std::uint32_t request : kIoctlRequests) program.jump(BPF_JEQ, request, allow, W::kNext);
      program.jumpTo(deny);
      return;
    case Answer::kDescriptorQuery:
      program.loadArgument(1);
      for (std::uint32_t command : kFcntlCommands) program.jump(BPF_JEQ, command, allow, W::kNext);
      program.jumpTo(deny);
      return;
    case Answer::kOwnProcess:
      oneOf(0, {self});
      return;
    case Answer::kNoNewNamespace:
      program.loadArgument(0);
      program.jump(BPF_JSET, kNewNamespaces, deny, allow);
      return;
    case Answer::kAllow:
    case Answer::kDeny:
    case Answer::kNoSystemCall:
    case Answer::kAsBefore:
      return;
  }
}

// A filter answering every call of this architecture as the ranges of
// `rules` say, and every call of another architecture's calling convention
// (i386 through int 0x80 names other calls by the same numbers) with EPERM.
// `self` is the process's own id.
template <std::size_t N>
std::vector<sock_filter> buildFilter(const Rule (&rules)[N], bool connected, std::uint32_t self) {
  const std::vector<NumberRange> ranges = numberRanges(rules, connected);
  ProgramWriter program;
  std::vector<ProgramWriter::Label> answers;
  for (std::size_t i = 0; i < kAnswers; ++i) answers.push_back(program.label());
  const ProgramWriter::Label allow = answers[static_cast<std::size_t>(Answer::kAllow)];
  const ProgramWriter::Label deny = answers[static_cast<std::size_t>(Answer::kDeny)];

  program.statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  program.jump(BPF_JEQ, kAuditArch, ProgramWriter::kNext, deny);
  program.statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  SearchWriter(ranges, program, answers).write(0, ranges.size());
  // The checks of arguments, then the answers themselves, as jumps go forward.
  for (std::size_t i = 0; i < kAnswers; ++i) {
    const auto answer = static_cast<Answer>(i);
    if (answer == Answer::kAllow || answer == Answer::kDeny || answer == Answer::kNoSystemCall) continue;
    if (std::none_of(ranges.begin(), ranges.end(), [&](const NumberRange& r) { return r.answer == answer; })) continue;
    program.bind(answers[i]);
    writeArgumentCheck(program, answer, self, allow, deny);
  }
  program.bind(allow);
  program.statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program.bind(deny);
  program.statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  program.bind(answers[static_cast<std::size_t>(Answer::kNoSystemCall)]);
  program.statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
  return program.finish().value_or(std::vector<sock_filter>{});
}

// Nothing more is read from the standard input once the message is
// prepared: /dev/null takes its place, so that a terminal there (which holds
// what the user types ahead) is out of reach. Where /dev/null cannot be
// opened it stays, and the filter refuses to read or write it.
void detachStandardInput() {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null <= STDIN_FILENO) return;  // failed, or in the place of a closed standard input
  (void)::dup2(null, STDIN_FILENO);
  ::close(null);
}

Status installFilter(const std::vector<sock_filter>& filter) {
  if (kAuditArch == 0) return makeError("no seccomp filter for this architecture");
  if (filter.empty()) return makeError("seccomp filter too long");
  const sock_fprog compiled{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
  // SPEC_ALLOW: no speculative-store-bypass mitigation forced on the process;
  // it runs no foreign code, and the mitigation slows every run.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &compiled) != 0 &&
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &compiled) != 0) {
    return makeError("seccomp refused");
  }
  return {};
}

Status installSeccompFilter() { return installFilter(seccompFilter(static_cast<std::uint32_t>(::getpid()))); }

Status installConnectedFilter() { return installFilter(connectedSeccompFilter()); }

// Run as root, or with any capability: drops every one for good but the
// reading of files past their permission bits, where it is held. Without it
// root would fail to read a trusted root of another owner's with mode 0600,
// which it reads unconfined; Landlock holds it to the readable set, and the
// filter refuses the file handles it would also open. The bounding set
// first, while CAP_SETPCAP still allows it; up to the kernel's last
// capability, which PR_CAPBSET_READ tells by refusing the next.
void dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, held) != 0) return;
  const bool any = std::any_of(std::begin(held), std::end(held), [](const __user_cap_data_struct& d) {
    return (d.effective | d.permitted | d.inheritable) != 0;
  });
  if (!any && ::geteuid() != 0) return;
  for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    if (capability != CAP_DAC_READ_SEARCH) (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_data_struct kept[_LINUX_CAPABILITY_U32S_3] = {};
  const std::uint32_t readSearch = CAP_TO_MASK(CAP_DAC_READ_SEARCH);
  kept[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective = held[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & readSearch;
  kept[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].permitted = kept[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective;
  (void)::syscall(SYS_capset, &header, kept);
}

// The ports of the server's addresses (one, from one resolution).
std::vector<std::uint16_t> serverPorts(const ResolvedServer& server) {
  std::vector<std::uint16_t> ports;
  for (const ServerEndpoint& endpoint : server.endpoints) {
    const std::uint16_t port = portOf(endpoint.address);
    if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

// Sanitizer builds: starts the symbolizer now, outside the confinement, so
// that a report made later still names functions and lines.
void startSymbolizer() {
#ifdef POSTWICK_SANITIZER_RUNTIME
  char frame[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&::getpid), "%F", frame, sizeof frame);
#endif
}

}  // namespace

std::vector<sock_filter> seccompFilter(std::uint32_t self) { return buildFilter(kConfinedRules, false, self); }

std::vector<sock_filter> connectedSeccompFilter() { return buildFilter(kConfinedRules, true, 0); }

const ConfinementKernel& systemConfinementKernel() {
  static const ConfinementKernel kernel{
      .restrictFileSystem = restrictFileSystemWithLandlock,
      .restrictNetwork = restrictNetworkWithLandlock,
      .restrictSystemCalls = installSeccompFilter,
      .refuseConnections = installConnectedFilter,
  };
  return kernel;
}

ReadableSet readableAfterConfinement() {
  TrustFiles trust = filesVerificationMayOpen(trustLocations());
  ReadableSet readable{std::move(trust.directories), std::move(trust.stores), std::move(trust.files)};
#ifdef POSTWICK_SANITIZER_RUNTIME
  readable.directories.emplace_back("/proc");
#endif
  return readable;
}

Confinement confineProcess(const ResolvedServer& server, Connection upcoming, const ConfinementKernel& kernel) {
  Confinement confinement;
  if (!kConfinementBuilt) return confinement;
  ::tzset();
  startSymbolizer();
  ReadableSet readable = readableAfterConfinement();
  if (std::string configuration = prepareTlsConfiguration(upcoming == Connection::kTls); !configuration.empty()) {
    readable.files.push_back(std::move(configuration));
  }
  // Required for both without privileges, and keeps a later program from
  // gaining any.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return confinement;
  detachStandardInput();
  dropCapabilities();
  confinement.fileSystem = kernel.restrictFileSystem(readable).ok();
  if (const std::vector<std::uint16_t> ports = serverPorts(server); !ports.empty()) {
    confinement.network = kernel.restrictNetwork(ports).ok();
  }
  confinement.systemCalls = kernel.restrictSystemCalls().ok();
  return confinement;
}

Confinement confineConnection(const ConfinementKernel& kernel) {
  Confinement confinement;
  if (!kConfinementBuilt) return confinement;
  confinement.network = kernel.restrictNetwork({}).ok();
  confinement.systemCalls = kernel.refuseConnections().ok();
  return confinement;
}

}  // namespace postwick
