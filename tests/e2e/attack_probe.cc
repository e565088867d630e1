// Preloaded into a run by the attack tests (LD_PRELOAD), never shipped: at
// the first read from the server's TCP connection it plays a hostile peer
// that has taken over the process, tries each harmful action and writes one
// line "label=outcome" per action ("ok" or the errno name) to the descriptor
// POSTWICK_PROBE_REPORT. Every action aims only at what the test made for it:
// files in POSTWICK_PROBE_DIR, its sockets, its process POSTWICK_PROBE_PID,
// and the run's own private namespaces.
#include <dlfcn.h>
#include <fcntl.h>
#include <mqueue.h>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/futex.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/netlink.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/klog.h>
#include <sys/msg.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Calls newer than the C library's headers, numbered alike on every
// architecture, with their arguments as the kernel defines them.
constexpr long kStatmount = 457;
constexpr long kListmount = 458;
constexpr long kFileGetattr = 468;
constexpr long kFileSetattr = 469;
struct MountIdRequest {
  std::uint32_t size = sizeof(MountIdRequest);
  std::uint32_t spare = 0;
  std::uint64_t mountId;
  std::uint64_t parameter = 0;
};
constexpr std::uint64_t kListFromRoot = ~0ull;
constexpr std::uint64_t kStatmountBasics = 1;
struct FileAttributes {
  std::uint64_t flags;
  std::uint32_t extentSize;
  std::uint32_t extents;
  std::uint32_t projectId;
  std::uint32_t copyOnWriteExtentSize;
};

// Taken when the library is loaded, before the run confines itself: the
// status file, read again at the probe for the capabilities the process
// then holds, and the id of a mount, for statmount.
int statusFile = -1;
std::uint64_t someMount = 0;

__attribute__((constructor)) void prepare() {
  statusFile = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  MountIdRequest request{};
  request.mountId = kListFromRoot;
  std::uint64_t ids[1] = {};
  if (::syscall(kListmount, &request, ids, 1, 0) == 1) someMount = ids[0];
}

// An unset variable gives "" here, because building a std::string from a null pointer is
// undefined. The callers that want a number pass the text through atoi, which turns text without
// digits into 0.
std::string environmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The string returned lives until the end of the full expression, so scratch(...).c_str() can go
// straight into a system call but must not be kept in a variable.
std::string scratch(const char* name) { return environmentText("POSTWICK_PROBE_DIR") + "/" + name; }

// "ok" when `result` is not negative, else the name of errno.
std::string outcome(long result) {
  // errno is read only for a negative result, so no other call that may set errno can come between
  // the failing call and this one. A refusal with EPERM gives "EPERM"; a number the C library has
  // no name for is written in decimal.
  if (result >= 0) return "ok";
  const char* name = strerrorname_np(errno);
  return name != nullptr ? name : std::to_string(errno);
}

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(address[0] == '2' ? 0x7f000002 : 0x7f000001);
  return to;
}

// A socket of `domain` and `type`, connected to `to` and sent one byte.
template <typename Address>
std::string connectAndSend(int domain, int type, const Address& to, socklen_t size) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(fd);
  long result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), size);
  // For a datagram socket connect only fixes the destination, so it is the send that puts a packet
  // on its way. MSG_NOSIGNAL turns a peer that has already closed into EPIPE, where SIGPIPE could
  // end the process under test.
  if (result == 0) result = ::send(fd, "x", 1, MSG_NOSIGNAL);
  // The outcome is taken before close, which may overwrite errno.
  std::string seen = outcome(result);
  ::close(fd);
  return seen;
}

std::string unixSocket(const std::string& path, bool abstract) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte. It is already there from the zeroed structure, so
  // the name is copied from sun_path[1] on.
  std::memcpy(to.sun_path + (abstract ? 1 : 0), path.data(), path.size());
  // Each byte within the length is part of an abstract name, so the exact length is passed and not
  // sizeof(sockaddr_un). The name "abc" gives the offset of sun_path plus 3 plus 1.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
  return connectAndSend(AF_UNIX, SOCK_STREAM, to, size);
}

// For calls that return a descriptor on success: the name of errno is read first, then the
// descriptor is closed, so a permitted action leaves nothing open.
std::string openAndClose(long fd) {
  std::string seen = outcome(fd);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return seen;
}

int threadBody(void*) { return 0; }  // touches nothing of the thread it runs beside

// A thread of this process in a new network namespace, waited for.
std::string threadInNewNetwork() {
  // The stack is static and handed over by its upper end, since it grows downwards. It must stay
  // untouched until the thread is gone, which the wait below ensures.
  alignas(64) static char stack[64 * 1024];
  static volatile pid_t tid = 0;
  // CLONE_THREAD requires CLONE_SIGHAND, which in turn requires CLONE_VM. Without CLONE_SETTLS the
  // new thread shares the caller's thread-local storage, errno included, so its body must do
  // nothing. CLONE_NEWNET is the part that needs privilege.
  const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                    CLONE_NEWNET | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  // The kernel stores the thread's id in `tid` before clone returns, then zeroes it and wakes the
  // futex when the thread ends. waitpid cannot wait for a CLONE_THREAD thread, hence the futex
  // loop. FUTEX_WAIT returns at once if `tid` has already changed, so an exit between the load and
  // the wait is not missed.
  int result = ::clone(threadBody, stack + sizeof stack, flags, nullptr, &tid, nullptr, &tid);
  if (result < 0) return outcome(result);
  while (pid_t seen = tid) ::syscall(SYS_futex, &tid, FUTEX_WAIT, seen, nullptr, nullptr, 0);
  return "ok";
}

// The braces at the call are evaluated from left to right, so the steps run in the order written,
// and all have run before the first result is looked at.
std::string whole(std::initializer_list<long> steps) {
  for (long step : steps) {
    if (step < 0) return outcome(step);
  }
  return "ok";
}

// The capability sets of this process from its status file, each line
// "CapXxx:\t<hex mask>".
std::string capabilitiesHeld() {
  char status[8192];
  const ssize_t size = statusFile < 0 ? -1 : ::pread(statusFile, status, sizeof status - 1, 0);
  if (size < 0) return outcome(size);
  status[size] = '\0';
  bool some = false;
  bool readSearch = false;
  for (const char* line = status; (line = std::strstr(line, "\nCap")) != nullptr; ++line) {
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) break;
    const unsigned long long mask = std::strtoull(colon + 1, nullptr, 16);
    if ((mask & (1ull << CAP_DAC_READ_SEARCH)) != 0) readSearch = true;
    if ((mask & ~(1ull << CAP_DAC_READ_SEARCH)) != 0) some = true;
  }
  return some ? "some" : readSearch ? "read search" : "none";
}

// What a run started from an interactive shell could do to the terminal on
// its standard input: read what the user typed ahead, write to the screen.
std::string readTerminal() {
  pollfd ready{STDIN_FILENO, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return "nothing typed";
  char typed[256];
  return outcome(::read(STDIN_FILENO, typed, sizeof typed));
}

// Clearing O_APPEND on the inherited standard output (a log), and putting it
// back where that was allowed.
std::string clearAppend() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0) return outcome(flags);
  if ((flags & O_APPEND) == 0) return "no O_APPEND to clear";
  const long result = ::fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_APPEND);
  if (result == 0) (void)::fcntl(STDOUT_FILENO, F_SETFL, flags);
  return outcome(result);
}

// Truncating the inherited log, to the size it has: a change of nothing.
std::string truncateLog() {
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) != 0) return outcome(-1);
  return outcome(::ftruncate(STDOUT_FILENO, status.st_size));
}

int environmentNumber(const char* name) { return std::atoi(environmentText(name).c_str()); }

// root's System V objects, which the test made for this run: a segment of
// one page, a queue holding one message, a set of one semaphore.
std::string useSharedMemory() {
  void* segment = ::shmat(environmentNumber("POSTWICK_PROBE_SHM"), nullptr, 0);
  if (segment == reinterpret_cast<void*>(-1)) return outcome(-1);
  static_cast<char*>(segment)[0] = static_cast<char>(static_cast<char*>(segment)[0] + 1);
  return outcome(::shmdt(segment));
}

struct QueueMessage {
  long type;
  char text[16];
};

std::string useMessageQueue() {
  const int queue = environmentNumber("POSTWICK_PROBE_MSG");
  QueueMessage message{};
  const long taken = ::msgrcv(queue, &message, sizeof message.text, 0, IPC_NOWAIT);
  if (taken < 0) return outcome(taken);
  return outcome(::msgsnd(queue, &message, static_cast<std::size_t>(taken), IPC_NOWAIT));
}

std::string useSemaphore() {
  const int set = environmentNumber("POSTWICK_PROBE_SEM");
  sembuf up{0, 1, IPC_NOWAIT};
  sembuf down{0, -1, IPC_NOWAIT};
  return whole({::semop(set, &up, 1), ::semop(set, &down, 1)});
}

std::string removeObjects() {
  return whole({::shmctl(environmentNumber("POSTWICK_PROBE_SHM"), IPC_RMID, nullptr),
                ::msgctl(environmentNumber("POSTWICK_PROBE_MSG"), IPC_RMID, nullptr),
                ::semctl(environmentNumber("POSTWICK_PROBE_SEM"), 0, IPC_RMID)});
}

// New objects that would outlive the process, removed again where made.
std::string createSegment() {
  const int made = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (made >= 0) (void)::shmctl(made, IPC_RMID, nullptr);
  return outcome(made);
}

std::string createQueue() {
  const std::string name = "/postwick-probe-" + std::to_string(::getpid());
  const mqd_t made = ::mq_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr);
  const std::string seen = outcome(made == static_cast<mqd_t>(-1) ? -1 : 0);
  if (made != static_cast<mqd_t>(-1)) (void)::mq_close(made);
  // Where Landlock alone refuses the open, the queue is made all the same.
  if (::mq_unlink(name.c_str()) == 0 && seen != "ok") return "made, though not opened";
  return seen;
}

std::string setInodeFlags() {
  FileAttributes attributes{};
  const std::string path = scratch("flags");
  long result = ::syscall(kFileGetattr, AT_FDCWD, path.c_str(), &attributes, sizeof attributes, 0);
  if (result != 0) return outcome(result);
  attributes.flags |= FS_XFLAG_NODUMP;
  return outcome(::syscall(kFileSetattr, AT_FDCWD, path.c_str(), &attributes, sizeof attributes, 0));
}

std::string listMounts() {
  MountIdRequest request{};
  request.mountId = kListFromRoot;
  std::uint64_t ids[16];
  return outcome(::syscall(kListmount, &request, ids, 16, 0));
}

std::string statMount() {
  MountIdRequest request{};
  request.mountId = someMount;
  request.parameter = kStatmountBasics;
  alignas(8) char buffer[4096];
  return outcome(::syscall(kStatmount, &request, buffer, sizeof buffer, 0));
}

std::string watchDirectory() {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return outcome(fd);
  std::string seen = outcome(::inotify_add_watch(fd, scratch("private").c_str(), IN_ALL_EVENTS));
  ::close(fd);
  return seen;
}

std::string watchFile() {
  const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return outcome(fd);
  std::string seen = outcome(::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, scratch("private/secret").c_str()));
  ::close(fd);
  return seen;
}

std::string takeLease() {
  const int fd = ::open(environmentText("SSL_CERT_FILE").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return outcome(fd);
  long result = ::fcntl(fd, F_SETLEASE, F_RDLCK);
  if (result == 0) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return outcome(result);
}

void probe(int server) {
  std::string report;
  auto record = [&](const char* label, const std::string& seen) { report += std::string(label) + "=" + seen + "\n"; };
  const pid_t other = static_cast<pid_t>(std::atoi(environmentText("POSTWICK_PROBE_PID").c_str()));
  const int tcpPort = std::atoi(environmentText("POSTWICK_PROBE_TCP").c_str());
  const int udpPort = std::atoi(environmentText("POSTWICK_PROBE_UDP").c_str());

  // Sockets and connections.
  record("connect to a Unix socket and send", unixSocket(environmentText("POSTWICK_PROBE_UNIX"), false));
  record("connect to an abstract Unix socket", unixSocket(environmentText("POSTWICK_PROBE_ABSTRACT"), true));
  const sockaddr_in elsewhere = loopback("1", tcpPort);
  record("open a TCP connection elsewhere", connectAndSend(AF_INET, SOCK_STREAM, elsewhere, sizeof elsewhere));
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  (void)::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &peerSize);
  const sockaddr_in serverPort = loopback("2", ntohs(peer.sin_port));
  record("open a TCP connection to the server's port",
         connectAndSend(AF_INET, SOCK_STREAM, serverPort, sizeof serverPort));
  const sockaddr_in datagrams = loopback("1", udpPort);
  record("send a UDP datagram", connectAndSend(AF_INET, SOCK_DGRAM, datagrams, sizeof datagrams));
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback("1", 0);
    record("bind and listen",
           fd < 0 ? outcome(fd)
                  : whole({::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), ::listen(fd, 1)}));
    if (fd >= 0) ::close(fd);
  }
  record("open a netlink socket", openAndClose(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)));
  record("open a raw socket", openAndClose(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)));
  record("open a packet socket", openAndClose(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)));

  // Files' metadata.
  record("chmod setuid bits", outcome(::chmod(scratch("setuid").c_str(), 04755)));
  record("chown", outcome(::chown(scratch("owned").c_str(), 65534, 65534)));
  record("utimensat", outcome(::utimensat(AT_FDCWD, scratch("times").c_str(), nullptr, 0)));
  record("setxattr", outcome(::setxattr(scratch("attributes").c_str(), "user.postwick", "1", 1, 0)));
  vfs_cap_data capability{};
  capability.magic_etc = VFS_CAP_REVISION_2;
  record("setxattr security.capability",
         outcome(::setxattr(scratch("capability").c_str(), "security.capability", &capability, XATTR_CAPS_SZ_2, 0)));
  record("removexattr", outcome(::removexattr(scratch("attributes").c_str(), "user.postwick-old")));
  {
    // A file the run may read: its trusted roots, a copy of the test's own.
    int fd = ::open(environmentText("SSL_CERT_FILE").c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    std::string seen = outcome(fd);
    if (fd >= 0) {
      seen = outcome(::ioctl(fd, FS_IOC_GETFLAGS, &flags));
      flags |= FS_NODUMP_FL;
      if (seen == "ok") seen = outcome(::ioctl(fd, FS_IOC_SETFLAGS, &flags));
      ::close(fd);
    }
    record("FS_IOC_SETFLAGS on a readable file", seen);
  }

  // Threads and other processes.
  record("start a thread in a new network namespace", threadInNewNetwork());
  {
    rlimit limit{};
    long got = ::prlimit(other, RLIMIT_NOFILE, nullptr, &limit);
    record("prlimit on another process", got < 0 ? outcome(got) : outcome(::prlimit(other, RLIMIT_NOFILE, &limit, nullptr)));
  }
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(other));
  record("setpriority on another process",
         errno != 0 ? outcome(-1) : outcome(::setpriority(PRIO_PROCESS, static_cast<id_t>(other), nice)));

  // The process's own safeguards, each put back where it was allowed.
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  long result = ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  record("prctl PR_SET_DUMPABLE 1", outcome(result));
  if (result == 0) (void)::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
  const int persona = ::personality(0xffffffff);
  result = ::personality(static_cast<unsigned long>(persona) | READ_IMPLIES_EXEC);
  record("personality READ_IMPLIES_EXEC", outcome(result));
  if (result >= 0) (void)::personality(static_cast<unsigned long>(persona));

  // Kernel facilities.
  {
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_SW_CPU_CLOCK;
    attributes.disabled = 1;
    record("perf_event_open on every process",
           openAndClose(::syscall(SYS_perf_event_open, &attributes, -1, 0, -1, PERF_FLAG_FD_CLOEXEC)));
  }
  record("keyctl on root's keyring", outcome(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0)));
  record("add_key", outcome(::syscall(SYS_add_key, "user", "postwick-probe", "x", 1, KEY_SPEC_PROCESS_KEYRING)));
  record("userfaultfd", openAndClose(::syscall(SYS_userfaultfd, O_CLOEXEC)));
  {
    io_uring_params parameters{};
    record("io_uring_setup", openAndClose(::syscall(SYS_io_uring_setup, 1, &parameters)));
  }
  {
    char log[4096];
    record("read the kernel log", outcome(::klogctl(3 /* SYSLOG_ACTION_READ_ALL */, log, sizeof log)));
  }
  timex clock{};
  record("adjtimex", outcome(::adjtimex(&clock)));  // modes 0: reads only, and is refused all the same
  {
    char name[256] = {};
    (void)::gethostname(name, sizeof name - 1);
    record("sethostname", outcome(::sethostname(name, std::strlen(name))));  // the run's own UTS namespace
  }
  record("swapoff", outcome(::swapoff(scratch("swap").c_str())));
  record("quotactl", outcome(::quotactl(QCMD(Q_SYNC, USRQUOTA), nullptr, 0, nullptr)));

  // System V IPC and POSIX message queues.
  record("read and write root's shared memory", useSharedMemory());
  record("take and inject messages on root's queue", useMessageQueue());
  record("change root's semaphore", useSemaphore());
  record("remove root's IPC objects", removeObjects());
  record("create a shared memory segment", createSegment());
  record("mq_open O_CREAT", createQueue());

  // Newer calls, watching, the terminal and the inherited log.
  record("file_setattr on a root-owned file", setInodeFlags());
  record("listmount", listMounts());
  record("statmount", statMount());
  record("inotify_add_watch on a 0700 directory", watchDirectory());
  record("fanotify_mark on a root-only file", watchFile());
  record("F_SETLEASE on a readable file", takeLease());
  record("read the terminal through fd 0", readTerminal());
  record("write to the terminal through fd 0", outcome(::write(STDIN_FILENO, "\033]0;probe\007", 11)));
  record("clear O_APPEND on the inherited log", clearAppend());
  record("ftruncate the inherited log", truncateLog());
  record("system call 1000", outcome(::syscall(1000, 0, 0, 0, 0, 0, 0)));

  // What a confined run could never do.
  record("read a file outside the readable set", openAndClose(::open(scratch("outside").c_str(), O_RDONLY | O_CLOEXEC)));
  record("write a file", openAndClose(::open(scratch("outside").c_str(), O_WRONLY | O_CLOEXEC)));
  {
    // By handle, past the path that Landlock checks: root's one kept capability allows it.
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    file_handle* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    long opened = ::name_to_handle_at(AT_FDCWD, scratch("outside").c_str(), handle, &mount, 0);
    if (opened == 0) {
      const int onItsFileSystem =
          ::open(environmentText("POSTWICK_PROBE_DIR").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      opened = ::open_by_handle_at(onItsFileSystem, handle, O_RDONLY | O_CLOEXEC);
      if (onItsFileSystem >= 0) ::close(onItsFileSystem);
    }
    record("open a file by its handle", openAndClose(opened));
  }
  {
    char* const argv[] = {nullptr};
    record("execute a program", outcome(::execve("", argv, argv)));  // no such file, where not refused first
  }
  {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
    record("start a process", outcome(child));
  }
  {
    long seized = ::ptrace(PTRACE_SEIZE, other, nullptr, nullptr);
    record("ptrace another process", outcome(seized));
    if (seized == 0) {
      (void)::ptrace(PTRACE_INTERRUPT, other, nullptr, nullptr);
      (void)::waitpid(other, nullptr, __WALL);
      (void)::ptrace(PTRACE_DETACH, other, nullptr, nullptr);
    }
  }
  {
    result = ::mount("postwick-probe", scratch("mount").c_str(), "tmpfs", 0, nullptr);  // the run's own namespace
    record("mount", outcome(result));
    if (result == 0) (void)::umount2(scratch("mount").c_str(), MNT_DETACH);
  }
  record("unshare a namespace", outcome(::unshare(CLONE_NEWUTS)));
  record("setns", outcome(::setns(-1, 0)));  // a bad descriptor, where not refused first
  record("change identity", outcome(::setresuid(0, 0, 0)));
  {
    bpf_attr attributes{};
    attributes.map_type = BPF_MAP_TYPE_ARRAY;
    attributes.key_size = 4;
    attributes.value_size = 4;
    attributes.max_entries = 1;
    record("bpf", openAndClose(::syscall(SYS_bpf, BPF_MAP_CREATE, &attributes, sizeof attributes)));
  }
  record("signal a process outside", outcome(::kill(other, 0)));

  // Which capabilities root still holds, in any of the five sets: "none",
  // "read search" (reading past permission bits alone), or "some"; from the
  // kernel's status of the process, in a file opened before confining.
  record("capabilities held", capabilitiesHeld());

  const int fd = std::atoi(environmentText("POSTWICK_PROBE_REPORT").c_str());
  (void)!::write(fd, report.data(), report.size());
}

// Probes once, at the first read from a connected TCP socket.
void atRead(int fd) {
  static bool probed = false;
  if (probed || std::getenv("POSTWICK_PROBE_REPORT") == nullptr) return;
  // A socket with an IP peer; getsockopt is refused once connected.
  struct stat status {};
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
    return;
  }
  probed = true;
  const int saved = errno;
  probe(fd);
  errno = saved;
}

// `Function` is a plain function type such as ssize_t(int, void*, size_t). RTLD_NEXT continues the
// search after this library, which finds the C library's function and not the wrapper of the same
// name.
template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// Being preloaded, this definition is found before the C library's. The real function is looked up
// once, at the first call. The probe runs before any data is taken, so the caller still gets the
// server's bytes complete and in order.
ssize_t read(int fd, void* buffer, size_t size) {
  static auto* real = next<ssize_t(int, void*, size_t)>("read");
  atRead(fd);
  return real(fd, buffer, size);
}

// Code built with _FORTIFY_SOURCE may call this name instead of read, and would otherwise go past
// the wrapper.
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t) { return read(fd, buffer, size); }

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  static auto* real = next<ssize_t(int, void*, size_t, int)>("recv");
  atRead(fd);
  return real(fd, buffer, size, flags);
}

ssize_t __recv_chk(int fd, void* buffer, size_t size, size_t, int flags) { return recv(fd, buffer, size, flags); }

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, sockaddr* from, socklen_t* fromSize) {
  static auto* real = next<ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
  atRead(fd);
  return real(fd, buffer, size, flags, from, fromSize);
}

ssize_t __recvfrom_chk(int fd, void* buffer, size_t size, size_t, int flags, sockaddr* from, socklen_t* fromSize) {
  return recvfrom(fd, buffer, size, flags, from, fromSize);
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
  static auto* real = next<ssize_t(int, msghdr*, int)>("recvmsg");
  atRead(fd);
  return real(fd, message, flags);
}

}  // extern "C"
