// Self-confinement, in two stages. While the first connection is being made,
// before anything is sent or read on it: Landlock
// leaves the process read access to what connecting, verifying the server and
// logging still read, no other access to any file and TCP to the server's
// port alone; a seccomp filter allows only the system calls that a run still
// makes; root gives up every capability but reading past permission bits;
// the standard input becomes /dev/null. Once the server's connection stands:
// no other socket or connection at all. Where the kernel lacks a layer, the
// run goes on exactly as it would, without a word.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "smtp.h"
#include "transport.h"

namespace postwick {

// What stays readable once confined.
struct ReadableSet {
  std::vector<std::string> directories;  // listed, and every file beneath read
  std::vector<std::string> stores;       // every file beneath read
  std::vector<std::string> files;        // each read where its links finally lead
};

// The kernel interfaces that confinement uses, so that a test can stand in a
// kernel without Landlock or without seccomp. Each fails when its kernel
// feature is missing; confinement goes on without it.
struct ConfinementKernel {
  // Makes every file access but reading `readable` fail.
  std::function<Status(const ReadableSet& readable)> restrictFileSystem;
  // Allows TCP connections to `ports` alone (none: to no port at all), and
  // binding to none.
  std::function<Status(const std::vector<std::uint16_t>& ports)> restrictNetwork;
  // Makes the calls that seccompFilter refuses fail.
  std::function<Status()> restrictSystemCalls;
  // Once connected: the calls that connectedSeccompFilter refuses fail too.
  std::function<Status()> refuseConnections;
};

// Landlock (the highest ABI the kernel offers, every file-system right that
// ABI knows; TCP rights from ABI 4, each as a layer of its own) and seccomp
// filters; all after PR_SET_NO_NEW_PRIVS.
const ConfinementKernel& systemConfinementKernel();

// The seccomp filter from confining on, for the process `self`: an
// allow-list of the calls that a run still makes, some only with harmless
// arguments (memory never executable, files opened for reading only, no
// standard descriptor read and standard input not written, sockets of IPv4
// and IPv6 streams, sends to the connected peer alone, TCP options, fcntl
// and ioctl queries, signals to the process itself). Every other call of
// this architecture fails with EPERM, with ENOSYS where a library falls back
// on it (clone3) and for every number newer than the table; every call of
// another architecture or, on x86-64, of x32 with EPERM. Sanitizer builds
// allow what their runtimes need besides. Empty if it cannot be written as
// one program.
std::vector<sock_filter> seccompFilter(std::uint32_t self);

// The filter stacked once connected, which only takes away: socket,
// connect and getsockopt, and further filters and Landlock layers.
std::vector<sock_filter> connectedSeccompFilter();

// The paths still readable once confined, what OpenSSL will open to verify
// the server (filesVerificationMayOpen of trust.h): the trust file
// (SSL_CERT_FILE, else the system's bundle) through its links; each hashed
// directory it will search (SSL_CERT_DIR's list, else the system's
// directory), and the final target of each of its subject-hash entries that
// is a link, through any number of hops: the file itself, or the directory
// that holds the targets of several (a store of roots). Paths that do not
// exist are left in; restricting skips them.
ReadableSet readableAfterConfinement();

// What took hold.
struct Confinement {
  bool fileSystem = false;
  bool network = false;  // Landlock's TCP rights
  bool systemCalls = false;
};

// Reads now what would otherwise be read lazily after confining (the time
// zone, the TLS configuration when `upcoming` is TLS or when it reads further
// files), puts /dev/null in the place of the standard input, from which
// nothing more is read, then confines the process for the rest of its life, leaving the
// paths above and a TLS configuration file still to be read readable, and TCP
// to the port of `server` (already resolved) alone. Never fails and never
// prints: what the kernel lacks is left out. Built with POSTWICK_CONFINE off,
// does nothing; so does the next.
Confinement confineProcess(const ResolvedServer& server, Connection upcoming,
                           const ConfinementKernel& kernel = systemConfinementKernel());

// Once the server's connection stands, before anything is read from it: no
// new socket or connection of any kind for the rest of the run.
Confinement confineConnection(const ConfinementKernel& kernel = systemConfinementKernel());

}  // namespace postwick
