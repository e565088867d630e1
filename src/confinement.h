// Self-confinement before the first connection. Landlock leaves the process
// read access to what connecting, verifying the server and logging still read,
// and no other access to any file; a seccomp filter refuses new programs, new
// processes, tracing, mounts, namespaces and changes of identity. Where the
// kernel offers neither, the run goes on exactly as before, without a word.
#pragma once

#include <linux/filter.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "smtp.h"
#include "transport.h"

namespace postwick {

// The kernel interfaces that confinement uses, so that a test can stand in a
// kernel without Landlock or without seccomp. Each fails when its kernel
// feature is missing; confinement goes on without it.
struct ConfinementKernel {
  // Makes every file access but reading the files beneath `readable` fail.
  std::function<Status(const std::vector<std::string>& readable)> restrictFileSystem;
  // Makes the refused system calls fail with EPERM.
  std::function<Status()> restrictSystemCalls;
};

// Landlock (the highest ABI the kernel offers, every file-system right that
// ABI knows) and a seccomp filter; both after PR_SET_NO_NEW_PRIVS.
const ConfinementKernel& systemConfinementKernel();

// The seccomp filter: EPERM for new programs, new processes (clone without
// CLONE_THREAD), tracing, other processes' memory, mounts and namespaces,
// changes of identity, kernel modules, kexec, reboot and bpf; ENOSYS for
// clone3; EPERM for every call of another architecture or, on x86-64, of
// x32; every other call allowed. Sanitizer builds allow clone and ptrace.
std::vector<sock_filter> seccompFilter();

// The paths still readable once confined: the trusted roots and what their
// links point to (for the system's directory, where Debian installs roots;
// for any other, the directories of its links). Paths that do not exist are
// left in; restricting skips them.
std::vector<std::string> readableAfterConfinement();

// What took hold.
struct Confinement {
  bool fileSystem = false;
  bool systemCalls = false;
};

// Reads now what would otherwise be read lazily after confining (the time
// zone, the TLS configuration when `upcoming` is TLS or when it reads further
// files), then confines the process for the rest of its life, leaving the
// paths above and a TLS configuration file still to be read readable; the
// run then connects to `server`, already resolved. Never fails and never
// prints: what the kernel lacks is left out. Built with POSTWICK_CONFINE off,
// does nothing.
Confinement confineProcess(const ResolvedServer& server, Connection upcoming,
                           const ConfinementKernel& kernel = systemConfinementKernel());

}  // namespace postwick
