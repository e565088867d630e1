#include "confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "file_descriptor.h"
#include "transport.h"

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
//                                  each a link into /usr/share/ca-certificates
//                                  (/usr/local/share/ca-certificates for a
//                                  root of the administrator's own); the
//                                  SSL_CERT_FILE file or the system's bundle
//                                  (/usr/lib/ssl/cert.pem)
//   TLS configuration              /usr/lib/ssl/openssl.cnf at the first
//                                  handshake after STARTTLS (loaded before
//                                  confining instead for TLS from the first
//                                  byte, and for one that reads other files)
//
// Everything else the run reads (configuration, attachment, media types, the
// shared libraries) comes before the delivery connects; the time zone
// (/etc/localtime, or the zoneinfo file TZ names) is read by tzset before
// confining, and the log line's local time reads nothing more.

// Where the links of the system's hashed directory lead: Debian's
// update-ca-certificates links every root it installs from beneath these two,
// the packaged roots and the administrator's own. They stay readable whole
// instead of the directory's links being followed one by one: some 300 links
// cost a millisecond on every run. A directory named in SSL_CERT_DIR is the
// user's own layout and is followed link by link.
constexpr const char* kSystemCertificateSources[] = {"/usr/share/ca-certificates",
                                                     "/usr/local/share/ca-certificates"};

// Adds the directories that the links in `directory` point to (a link to a
// file beside it needs nothing more), so that a certificate found through a
// link can be read.
void addLinkTargets(const std::string& directory, std::vector<std::string>& paths) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return;
  }
  std::string last;
  char target[PATH_MAX];
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    ssize_t n = ::readlinkat(::dirfd(stream), entry->d_name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    std::size_t slash = link.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string parent = link.front() == '/' ? std::string(link.substr(0, std::max<std::size_t>(slash, 1)))
                                             : directory + "/" + std::string(link.substr(0, slash));
    if (parent == last) continue;
    if (std::find(paths.begin(), paths.end(), parent) == paths.end()) paths.push_back(parent);
    last = std::move(parent);
  }
  ::closedir(stream);
}

// Whether `directory` is the system's hashed directory, by whatever name.
bool isSystemDirectory(const std::string& directory, const std::string& systemDirectory) {
  if (directory == systemDirectory) return true;
  struct stat named {};
  struct stat system {};
  return ::stat(directory.c_str(), &named) == 0 && ::stat(systemDirectory.c_str(), &system) == 0 &&
         named.st_dev == system.st_dev && named.st_ino == system.st_ino;
}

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
// the prefix it knows. Network rights (ABI 4) stay unhandled: connecting is
// the point of the run.
struct RulesetAttributes {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

Status restrictFileSystemWithLandlock(const std::vector<std::string>& readable) {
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

  for (const std::string& path : readable) {
    const FileDescriptor beneath(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (beneath.get() < 0) continue;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = beneath.get();
    // A rule for a file that holds a directory's right is refused (EINVAL):
    // the file's own right alone then. Trying is cheaper than asking first.
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0 &&
        errno == EINVAL) {
      rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
      (void)::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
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

// The system calls that fail with EPERM once confined.
constexpr long kRefusedSystemCalls[] = {
    // New programs and new processes (clone is decided by its flags).
    SYS_execve, SYS_execveat,
#ifdef SYS_fork
    SYS_fork,
#endif
#ifdef SYS_vfork
    SYS_vfork,
#endif
#ifndef POSTWICK_SANITIZER_RUNTIME
    SYS_ptrace,
#endif
    // Other processes' memory and descriptors.
    SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_getfd,
    // Mounts, roots and namespaces.
    SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_move_mount, SYS_open_tree, SYS_fsopen,
    SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_mount_setattr, SYS_unshare, SYS_setns,
    // Identity and capabilities.
    SYS_setuid, SYS_setgid, SYS_setreuid, SYS_setregid, SYS_setresuid, SYS_setresgid, SYS_setfsuid,
    SYS_setfsgid, SYS_setgroups, SYS_capset,
    // The kernel itself.
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_kexec_load,
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
    SYS_reboot, SYS_bpf,
};

// What the filter answers a system call with.
enum class Answer : std::uint8_t { kAllow, kDeny, kNoSystemCall, kCloneFlags };

// The numbers from `first` up to the next range's first, answered alike.
struct NumberRange {
  std::uint32_t first;
  Answer answer;
};

// Every system call number, in ranges: the refused calls, clone3 and clone by
// their answers, every other number allowed; on x86-64 the x32 calls,
// numbered from bit 30, refused.
std::vector<NumberRange> numberRanges() {
  std::vector<std::pair<std::uint32_t, Answer>> named;
  for (long call : kRefusedSystemCalls) named.emplace_back(static_cast<std::uint32_t>(call), Answer::kDeny);
  // clone3 hides its flags in memory the filter cannot read; without it the
  // C library falls back to clone.
  named.emplace_back(SYS_clone3, Answer::kNoSystemCall);
#ifndef POSTWICK_SANITIZER_RUNTIME
  named.emplace_back(SYS_clone, Answer::kCloneFlags);
#endif
  std::sort(named.begin(), named.end());

  std::vector<NumberRange> ranges;
  ranges.reserve(2 * named.size() + 2);
  auto append = [&](std::uint32_t first, Answer answer) {
    if (ranges.empty() || ranges.back().answer != answer) ranges.push_back({first, answer});
  };
  append(0, Answer::kAllow);
  for (const auto& [number, answer] : named) {
    append(number, answer);
    append(number + 1, Answer::kAllow);
  }
#if defined(__x86_64__)
  append(0x40000000u, Answer::kDeny);
#endif
  return ranges;
}

// When it installs a filter the kernel runs it on every system call number
// below its count of them (some 460 today), to learn which it may allow
// without running it again; balancing the search over that span decides the
// wide ranges of allowed numbers in few steps.
constexpr std::uint32_t kNumbersTried = 512;

// A binary search over the ranges, one JGE per split: each test jumps forward
// to the test that decides further or straight to an answer at the end of the
// program. The ranges [from, to) take to - from - 1 tests.
class SearchWriter {
 public:
  SearchWriter(const std::vector<NumberRange>& ranges, std::vector<sock_filter>& program, std::size_t answers)
      : ranges_(ranges), program_(program), answers_(answers) {}

  void write(std::size_t from, std::size_t to) {
    if (to - from < 2) return;
    const std::size_t at = program_.size();
    const std::size_t split = balancedSplit(from, to);
    const std::size_t rightTests = at + 1 + (split - from - 1);
    program_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, ranges_[split].first, 0, 0));
    program_[at].jt = jump(at, to - split == 1 ? answerAt(ranges_[split].answer) : rightTests);
    program_[at].jf = jump(at, split - from == 1 ? answerAt(ranges_[from].answer) : at + 1);
    write(from, split);
    write(split, to);
  }

  // Where each answer stands: the check of clone's flags first, as classic
  // BPF jumps forward only.
  std::size_t answerAt(Answer answer) const {
    switch (answer) {
      case Answer::kCloneFlags: return answers_;
      case Answer::kAllow: return answers_ + 2;
      case Answer::kDeny: return answers_ + 3;
      case Answer::kNoSystemCall: return answers_ + 4;
    }
    return answers_ + 3;
  }

  static std::uint8_t jump(std::size_t from, std::size_t to) { return static_cast<std::uint8_t>(to - from - 1); }

 private:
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
  std::vector<sock_filter>& program_;
  std::size_t answers_;
};

Status installSeccompFilter() {
  if (kAuditArch == 0) return makeError("no seccomp filter for this architecture");
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "clone's flags are read as the low word");
  std::vector<sock_filter> filter = seccompFilter();
  // A conditional jump crosses at most 255 instructions.
  if (filter.size() > 256) return makeError("seccomp filter too long");
  const sock_fprog compiled{static_cast<unsigned short>(filter.size()), filter.data()};
  // SPEC_ALLOW: no speculative-store-bypass mitigation forced on the process;
  // it runs no foreign code, and the mitigation slows every run.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &compiled) != 0 &&
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &compiled) != 0) {
    return makeError("seccomp refused");
  }
  return {};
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

std::vector<sock_filter> seccompFilter() {
  const std::vector<NumberRange> ranges = numberRanges();
  constexpr std::size_t kPrologue = 3;
  std::vector<sock_filter> program;
  program.reserve(kPrologue + ranges.size() - 1 + 5);
  SearchWriter search(ranges, program, kPrologue + ranges.size() - 1);
  // Another architecture's calling convention (i386 through int 0x80) would
  // name other system calls by the same numbers: all of them are refused.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  const std::uint8_t toDeny = SearchWriter::jump(1, search.answerAt(Answer::kDeny));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, toDeny));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  search.write(0, ranges.size());
  // A new thread shares the process; a new process does not.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
  return program;
}

const ConfinementKernel& systemConfinementKernel() {
  static const ConfinementKernel kernel{
      .restrictFileSystem = restrictFileSystemWithLandlock,
      .restrictSystemCalls = installSeccompFilter,
  };
  return kernel;
}

std::vector<std::string> readableAfterConfinement() {
  std::vector<std::string> paths;
  TrustLocations trust = trustLocations();
  for (std::string& file : trust.files) paths.push_back(std::move(file));
  for (const std::string& directory : trust.directories) {
    paths.push_back(directory);
    if (isSystemDirectory(directory, trust.systemDirectory)) {
      paths.insert(paths.end(), std::begin(kSystemCertificateSources), std::end(kSystemCertificateSources));
    } else {
      addLinkTargets(directory, paths);
    }
  }
#ifdef POSTWICK_SANITIZER_RUNTIME
  paths.emplace_back("/proc");
#endif
  return paths;
}

Confinement confineProcess(const ResolvedServer&, Connection upcoming, const ConfinementKernel& kernel) {
  Confinement confinement;
  if (!kConfinementBuilt) return confinement;
  ::tzset();
  startSymbolizer();
  std::vector<std::string> readable = readableAfterConfinement();
  if (std::string configuration = prepareTlsConfiguration(upcoming == Connection::kTls); !configuration.empty()) {
    readable.push_back(std::move(configuration));
  }
  // Required for both without privileges, and keeps a later program from
  // gaining any.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return confinement;
  confinement.fileSystem = kernel.restrictFileSystem(readable).ok();
  confinement.systemCalls = kernel.restrictSystemCalls().ok();
  return confinement;
}

}  // namespace postwick
