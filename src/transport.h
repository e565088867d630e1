// The byte streams under the SMTP client: a TCP connection (the server's name
// resolved first, then every address tried in order, a connect time limit)
// that can be switched to TLS in place with OpenSSL (TLS 1.2 and 1.3,
// certificate verification always on, RFC 6125 name checks, RFC 6066 SNI for
// DNS names only). Every wait takes a deadline; failures are values with
// plain-words texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "result.h"

namespace postwick {

using Clock = std::chrono::steady_clock;

// A point in time by which an operation must be done, and the text it fails
// with when that point passes ("timed out waiting for the reply to RCPT").
struct Deadline {
  Clock::time_point at;
  std::string_view timeoutText;
};

// How a TLS connection checks the server. There is deliberately no switch to
// turn verification off: the chain must verify against the trusted roots and
// the certificate must be valid for `serverName` (as a DNS name, or as an IP
// address when the name is an IPv4 or IPv6 literal).
//
// Trusted roots: those of OpenSSL's default loading (SSL_CERT_FILE, else the
// system's bundle; SSL_CERT_DIR's hashed directories, else the system's),
// with the same outcome, read as trust.h says.
//
// `context` is one made ahead by prepareTlsContext, or null: startTls makes
// one itself.
class TlsContext;
struct TlsSettings {
  std::string serverName;
  std::shared_ptr<TlsContext> context = nullptr;
};

// Makes a TLS context as startTls would (the system's TLS configuration
// applied, TLS 1.2 and 1.3, the trusted roots), ahead of its handshake, so
// that making it can overlap a round trip (the TCP connection's, or the
// reply to STARTTLS). For `serverName` it also begins the handshake: the
// ClientHello is made (its key share generated) and kept, nothing is read,
// and the startTls given it for that name sends it first. A failure to make
// the context is kept in it and returned by that startTls, where startTls
// would have failed making its own; a handshake that cannot begin is left to
// startTls, to fail as it always has.
std::shared_ptr<TlsContext> prepareTlsContext(const std::string& serverName);

// A bidirectional byte stream to the server: plain TCP, TLS, or a test's
// scripted peer.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most `size` bytes into `data`, waiting no longer than `deadline`.
  // Returns the number of bytes read; 0 means the server closed the stream.
  virtual Result<std::size_t> readSome(char* data, std::size_t size, const Deadline& deadline) = 0;

  // Writes all of `bytes` (in as few system writes as the kernel allows), or
  // fails; a connection the server has dropped is a failure, never a signal.
  virtual Status writeAll(std::string_view bytes, const Deadline& deadline) = 0;

  // Writes one block of a longer transfer whose next bytes follow at once (a
  // full buffer of message data). A socket lets the kernel hold such a block
  // back to fill larger segments (MSG_MORE); the next writeAll sends it all.
  virtual Status writeBlock(std::string_view bytes, const Deadline& deadline) {
    return writeAll(bytes, deadline);
  }

  // Switches the stream to TLS in place: the handshake runs over the existing
  // connection with `settings`, and every later read and write is encrypted.
  virtual Status startTls(const TlsSettings& settings, const Deadline& deadline) = 0;

  // Says that a startTls for `serverName` is likely to follow (STARTTLS has
  // been sent), so that what it needs can be made while the reply is awaited.
  // Reads nothing and sends nothing; the outcome of startTls is the same.
  virtual void prepareTls(const std::string& serverName) { (void)serverName; }

  // Whether TLS is in force on the stream.
  virtual bool secure() const = 0;

  // Closes the stream. Under TLS whose handshake has completed, the
  // close_notify alert is sent first, with at most 5 seconds to write it; a
  // failure to send it is the outcome. Closing twice is harmless.
  virtual Status close() = 0;
};

// SMTP_SERVER split into host and port, the one parse that the path, the
// names and connecting all use. "[ADDR]:PORT" holds an IPv4 or IPv6 address
// (a link-local IPv6 one perhaps with its zone, "[fe80::25%eth0]:25"), taken
// without the brackets; any other text is cut at its first colon, so a host
// holds no colon. `literal`: the host is an IP address (bracketed, or IPv4
// written bare), connected to without a lookup and the name that the
// certificate is checked against.
// Fails, for an empty text, with `SMTP_SERVER is missing or empty`; for a
// text without any ":" or an address in brackets without a port, with
// `SMTP_SERVER "TEXT" is not of the form host:port`; for a port of digits
// alone that is not from 1 to 65535 (an empty one too), or "*", which the
// resolver reads as no port, with `SMTP_SERVER "TEXT": the port must be a
// number from 1 to 65535`; for a host that the resolver would read as an
// IPv4 address in another form than four decimal numbers ("127.1",
// "010.0.0.1"), with `SMTP_SERVER "TEXT": the host reads as the IP address
// A.B.C.D; write an IPv4 address as four numbers from 0 to 255 without
// leading zeros`. A port by name is left to the resolver, and so is the
// host: resolveServer refuses an empty host and "*".
struct ServerAddress {
  std::string host;
  std::string port;
  bool literal = false;
};
Result<ServerAddress> splitServerAddress(std::string_view server);

// The server's addresses, resolved before anything is connected, so that
// connecting reads no name-service file, module, cache or DNS answer: the
// process may be confined by then.
struct ServerEndpoint {
  int family;
  int socketType;
  int protocol;
  sockaddr_storage address;
  socklen_t size;
};
struct ResolvedServer {
  std::string address;                   // "host:port" as given: the stream's name in failure texts
  std::vector<ServerEndpoint> endpoints;  // IPv4 and IPv6, in the resolver's order
};

// The port of an IPv4 or IPv6 socket address; 0 for any other family.
std::uint16_t portOf(const sockaddr_storage& address);

// Resolves `address` (split by splitServerAddress; a port may be a service
// name; an address literal is read as a number only). Failures: those of
// splitServerAddress, "address %s: missing host" for an empty host or "*"
// (which the resolver would take for this machine), "lookup HOST: <resolver
// text>", "lookup ADDRESS: unknown port PORT".
Result<ResolvedServer> resolveServer(std::string_view address);

// Opens a TCP connection to `server`: its addresses are tried one after the
// other, each with `timeout`, until one accepts; TCP_NODELAY is set.
// Failures: "lookup ADDRESS: no addresses", "connect IP:PORT: <system text>"
// (for the last address tried) or "timed out connecting to IP:PORT".
//
// `whileConnecting` runs once: as soon as the first address's connection
// attempt has been started (its SYN on the way), so that local work overlaps
// the round trip, before anything is waited for or sent; nothing has been
// read from the server then. Where the descriptor limit leaves fewer than
// kDescriptorsToOverlap free, it runs before the first socket is opened
// instead, so that the local work has the descriptors it would have without
// the connection. It runs also when no attempt can be started, before the
// failure is returned.
constexpr int kDescriptorsToOverlap = 64;
Result<std::unique_ptr<Stream>> connectTcp(const ResolvedServer& server, std::chrono::milliseconds timeout,
                                           const std::function<void()>& whileConnecting = {});

// Whether `name` is an IPv4 or IPv6 address as inet_pton reads it, or a
// link-local IPv6 address followed by "%" and a zone (the interface), which
// needs no lookup.
bool isIpLiteral(std::string_view name);

// How failure texts name the server known as `serverName` and connected to at
// `address`: by that name, except an IPv6 address, whose colons would run into
// the port's: "[ADDR]:PORT" with the port of `address`, or "[ADDR]" when
// `address` names no port of that server.
std::string serverNameInTexts(const std::string& serverName, std::string_view address);

// The TLS library's configuration file: OPENSSL_CONF, else openssl.cnf in
// the library's directory.
std::string tlsConfigurationPath();

// Whether a TLS library configuration holds, before a "#" on some line, a
// word that makes the library read further files ("include", "module",
// "provider", "engine", "dynamic_path"; its directives and keys are
// case-sensitive, all lower case). Fed the text piece by piece, so that a
// file of any size is read whole in bounded memory, with the same answer as
// for the whole text at once: a word cut by the end of a piece is found with
// the next, whose text starts with the last bytes of this one. Each word is
// sought through a piece with memmem, which skips ahead where a scan letter
// by letter stops at every "e": twice as fast on the usual file, most of it
// comments.
class TlsConfigurationScan {
 public:
  void feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  static constexpr std::string_view kWords[] = {"include", "module", "provider", "engine", "dynamic_path"};
  static constexpr std::size_t kLongestWord = 12;

  // Whether a "#" comes before `at` on its line, the line's start perhaps
  // in an earlier piece.
  bool commentedAt(std::string_view text, std::size_t at) const;

  bool found_ = false;
  bool commented_ = false;  // a "#" before the carried bytes on their line
  std::string carried_;     // the last bytes of the text fed so far
};

// Whether the TLS library's configuration file at `path` names, outside its
// comments, a further file to read (an include, a provider, engine or
// module), the whole file read by a TlsConfigurationScan in pieces of at
// most 64 KiB; false for a file that cannot be opened.
// Unknown (nullopt) for one that is no regular file: a pipe read now would
// leave nothing for the library.
std::optional<bool> tlsConfigurationReadsFurtherFiles(const std::string& path);

// Readies the TLS library's configuration for a process about to be
// confined, and returns the file that must stay readable for it, if any.
// When TLS follows at once (`tlsFollows`) the configuration is loaded now, as
// the first handshake would load it anyway. Otherwise a file that reads no
// other is left to be read at a first handshake, as before, and is returned
// (OPENSSL_CONF, else the library's default); any other, or one that is no
// regular file, is loaded now, while every file can be read.
std::string prepareTlsConfiguration(bool tlsFollows);

// Wraps an already connected socket (a test's socketpair, for one); the stream
// owns `fd` from then on. `peerName` names the peer in failure texts.
std::unique_ptr<Stream> adoptSocket(int fd, std::string peerName);

}  // namespace postwick
