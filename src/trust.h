// The trusted roots: where OpenSSL's default loading finds them, a store with
// the same outcome that decodes a bundle's certificates only when chain
// building asks for their subject, and the files that verifying a server may
// open, for the confinement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace postwick {

// Whether `name` is one under which OpenSSL looks a certificate up in a
// hashed directory: its issuer's subject hash in 8 lower-case hex digits, a
// dot and a decimal sequence number ("1a2b3c4d.0").
bool isHashedCertificateName(std::string_view name);

// Where the trusted roots are, as OpenSSL's default loading takes them from
// the environment; an empty variable counts as unset, so that the system's
// roots serve. The paths as configured, links not resolved.
struct TrustLocations {
  std::string file;             // SSL_CERT_FILE, else the system's bundle
  bool fileIsRequired = false;  // named by SSL_CERT_FILE: a file that does not load fails the run
  std::string directoryList;    // SSL_CERT_DIR as given (colon-separated), else the system's directory
  bool directoriesAreRequired = false;   // named by SSL_CERT_DIR: a list OpenSSL refuses fails the run
  std::vector<std::string> directories;  // that list's non-empty entries, in order
};
TrustLocations trustLocations();

// Makes `context` trust the roots of `locations` with the outcome of OpenSSL's
// default loading (SSL_CTX_set_default_verify_paths with these locations) in
// every verification: the same chain or the same error. Fails, where the file
// (or the directory list) is required and OpenSSL would not load it, with
// "load trusted certificates from FILE: REASON" (the system's words for a
// failed system call, else OpenSSL's); a system bundle that does not load is
// passed over, as OpenSSL does.
Status trustRoots(SSL_CTX* context, const TrustLocations& locations);

// What verification may open once the process is confined, each path as it
// is named, links not resolved. Paths that do not exist are left in.
struct TrustFiles {
  std::vector<std::string> directories;  // listed, and every file beneath read
  std::vector<std::string> stores;       // every file beneath read
  std::vector<std::string> files;        // each read where its links finally lead
};

// The trust file through its links; each hashed directory, and the final
// target of each of its subject-hash entries that is a link, through any
// number of hops: the file itself, or the directory that holds the targets of
// several (a store of roots). The walk holds at most one descriptor at a time
// (a listing), whatever the layout.
//
// Nothing that the TLS configuration names is among them: OpenSSL applies no
// command that reads a file (VerifyCAFile, VerifyCAPath, ChainCAFile, ...)
// from the system's configuration, which is all a run applies, so a run
// without confinement reads none either (3.0 and 3.5 alike).
TrustFiles filesVerificationMayOpen(const TrustLocations& locations);

}  // namespace postwick
