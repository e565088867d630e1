#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "file_descriptor.h"
#include "text.h"
#include "trust.h"

namespace postwick {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kCloseNotifyLimit{5};

// Every initialisation of the library goes through here, so that the first
// says that no clean-up is to run at exit: the process ends right after its
// last use, and freeing the library's tables then only delays the exit (a
// quarter of a millisecond). Keys and secrets are wiped where their
// sessions and contexts are freed, before that.
void initializeOpenSsl(std::uint64_t options) {
  OPENSSL_init_ssl(options | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Waits until `fd` is ready for `events` or the deadline passes. Readiness
// includes errors and hang-ups: the following read or write reports them.
Status waitFor(int fd, short events, const Deadline& deadline) {
  if ((events & POLLIN) != 0) {
    // Whatever has arrived is acknowledged at once while we wait for more. A
    // server whose small writes wait for our acknowledgement (Nagle's
    // algorithm: its greeting behind a TLS 1.3 session ticket, say) would
    // otherwise stall for the delayed ACK's 40 ms. Linux keeps the mode only
    // for a while, so it is asked for before every wait; on a socket that is
    // not TCP (a test's socketpair) the call fails harmlessly.
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(deadline.at - Clock::now());
    if (left.count() <= 0) return makeError(std::string(deadline.timeoutText));
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return makeError("poll: " + text::systemErrorText(errno));
  }
}

// Sends all of `bytes` on the non-blocking socket, waiting for room until
// `deadline`. A failed send leaves its errno in `failed` for the caller's
// text; a wait that runs out is the returned failure.
Status sendAll(int fd, std::string_view bytes, int flags, const Deadline& deadline, int& failed) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status ready = waitFor(fd, POLLOUT, deadline); !ready) return ready;
    } else if (errno != EINTR) {
      failed = errno;
      return makeError(text::systemErrorText(errno));
    }
  }
  return {};
}

}  // namespace

bool isIpLiteral(std::string_view name) {
  // inet_pton takes a C string: a NUL would end the address early.
  if (name.find('\0') != std::string_view::npos) return false;
  const std::size_t percent = name.find('%');
  const std::string address(name.substr(0, percent));
  unsigned char bytes[sizeof(in6_addr)];
  if (percent == std::string_view::npos) {
    return inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
  }
  // A zone names the interface, which only a link-local address (fe80::/10)
  // needs; the resolver reads it.
  return percent + 1 < name.size() && inet_pton(AF_INET6, address.c_str(), bytes) == 1 && bytes[0] == 0xfe &&
         (bytes[1] & 0xc0) == 0x80;
}

std::string serverNameInTexts(const std::string& serverName, std::string_view address) {
  if (serverName.find(':') == std::string::npos) return serverName;
  std::string shown = "[" + serverName + "]";
  if (Result<ServerAddress> parts = splitServerAddress(address); parts && parts->host == serverName) {
    shown += ":" + parts->port;
  }
  return shown;
}

void TlsConfigurationScan::feed(std::string_view piece) {
  if (found_) return;
  std::string joined = std::move(carried_);
  joined.append(piece);
  const std::string_view text = joined;
  for (std::string_view word : kWords) {
    for (std::size_t from = 0; from < text.size() && !found_;) {
      const void* hit = ::memmem(text.data() + from, text.size() - from, word.data(), word.size());
      if (hit == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      found_ = !commentedAt(text, at);
      from = at + 1;
    }
  }
  const std::size_t keep = std::min(text.size(), kLongestWord - 1);
  const bool commentBefore = commentedAt(text, text.size() - keep);
  carried_.assign(text.substr(text.size() - keep));
  commented_ = commentBefore;
}

bool TlsConfigurationScan::commentedAt(std::string_view text, std::size_t at) const {
  const std::size_t lineEnd = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t lineStart = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
  if (text.substr(lineStart, at - lineStart).find('#') != std::string_view::npos) return true;
  return lineEnd == std::string_view::npos && commented_;
}

std::optional<bool> tlsConfigurationReadsFurtherFiles(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;  // the library finds no file either
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  TlsConfigurationScan scan;
  std::string piece(std::min<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, 1u << 16), '\0');
  while (!scan.found()) {
    const ssize_t n = ::read(file.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    scan.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return scan.found();
}

namespace {

std::string lastOpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  // OpenSSL's words for this alert change between its versions ("sslv3 alert
  // handshake failure", then "ssl/tls alert handshake failure"); a user
  // reads the same text on every system.
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE) {
    return "handshake failure alert from the server";
  }
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// A client context as every handshake of ours has it. SSL_CTX_new applies
// the system's TLS configuration (MinProtocol, MaxProtocol, CipherString and
// the like): TLS 1.2 and 1.3 only narrow it, so a stricter policy stays in
// force.
Result<SSL_CTX*> newTlsContext() {
  initializeOpenSsl(0);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return makeError("TLS set-up: " + lastOpenSslReason());
  // 0 is no limit.
  if (long floor = SSL_CTX_get_min_proto_version(context); floor == 0 || floor < TLS1_2_VERSION) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  }
  if (long ceiling = SSL_CTX_get_max_proto_version(context); ceiling == 0 || ceiling > TLS1_3_VERSION) {
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A renegotiation started by the server would run a second handshake in the
  // middle of the dialogue; nothing in SMTP needs one.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  if (Status trusted = trustRoots(context, trustLocations()); !trusted) {
    SSL_CTX_free(context);
    return std::move(trusted).takeError();
  }
  return context;
}

// The checks of the server's name on one session: a DNS name as SNI and the
// name the certificate must be valid for; an IP literal as the address the
// certificate must name. False where OpenSSL refuses the name.
bool configureServerName(SSL* ssl, const std::string& name) {
  if (isIpLiteral(name)) {
    // RFC 6066 forbids an IP literal as server name indication. A zone only
    // says which interface leads there: the certificate names the address.
    const std::string address = name.substr(0, name.find('%'));
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

}  // namespace

class TlsContext {
 public:
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() {
    SSL_free(begun);
    SSL_CTX_free(context);
  }

  // The session begun ahead for `begunFor`, if it is that name's: the caller
  // owns it from now on, and `clientHello` holds what it has written.
  SSL* takeSession(const std::string& name) {
    if (begun == nullptr || begunFor != name) return nullptr;
    return std::exchange(begun, nullptr);
  }

  SSL_CTX* context = nullptr;
  Status made;  // the failure to make it, if any
  // A session whose handshake has begun over memory: its ClientHello (with
  // its key share) is written, nothing has been read.
  SSL* begun = nullptr;
  std::string begunFor;
  std::string clientHello;
};

namespace {

// Begins the handshake of a session for `name` over memory, so that making
// the ClientHello overlaps a round trip: SSL_connect writes it and then asks
// to read, which nothing answers before the session is given its socket.
// Anything else leaves no session begun: the handshake on the socket then
// starts afresh and meets the same failure where it always has.
void beginHandshake(TlsContext& prepared, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return;
  SSL* ssl = SSL_new(prepared.context);
  BIO* input = ssl != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
  BIO* output = input != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
  if (output == nullptr) {
    BIO_free(input);
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  BIO_set_mem_eof_return(input, -1);  // empty is "not yet", never the end
  SSL_set_bio(ssl, input, output);
  ERR_clear_error();
  const int result = configureServerName(ssl, name) ? SSL_connect(ssl) : 0;
  char* written = nullptr;
  const long size = BIO_get_mem_data(output, &written);
  if (result < 0 && SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ && size > 0) {
    try {
      prepared.clientHello.assign(written, static_cast<std::size_t>(size));
      prepared.begunFor = name;
      prepared.begun = std::exchange(ssl, nullptr);
    } catch (const std::bad_alloc&) {
      prepared.clientHello.clear();
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace

std::shared_ptr<TlsContext> prepareTlsContext(const std::string& serverName) {
  auto prepared = std::make_shared<TlsContext>();
  Result<SSL_CTX*> made = newTlsContext();
  if (made) {
    prepared->context = *made;
    beginHandshake(*prepared, serverName);
  } else {
    prepared->made = std::move(made).takeError();
  }
  return prepared;
}

namespace {

class SocketStream;

// A BIO over the non-blocking socket that sends with MSG_NOSIGNAL, so a
// dropped connection is an error value under TLS too, never SIGPIPE.
struct SocketBio {
  int fd;
  int lastErrno;
  int sendFlags = MSG_NOSIGNAL;  // MSG_MORE added while a data block is written
  bool eof = false;              // the peer has closed its side
  // The first bytes received under TLS, for telling a server that answered in
  // plain SMTP: "220 " or "220-".
  char first[4] = {};
  std::size_t firstSize = 0;
};

int socketBioWrite(BIO* bio, const char* data, int size) {
  auto* socket = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(socket->fd, data, static_cast<std::size_t>(size), socket->sendFlags);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    socket->lastErrno = errno;
  }
  return -1;
}

int socketBioRead(BIO* bio, char* data, int size) {
  auto* socket = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(socket->fd, data, static_cast<std::size_t>(size), 0);
  socket->eof = n == 0;
  if (n > 0 && socket->firstSize < sizeof socket->first) {
    std::size_t take = std::min(sizeof socket->first - socket->firstSize, static_cast<std::size_t>(n));
    std::memcpy(socket->first + socket->firstSize, data, take);
    socket->firstSize += take;
  }
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    socket->lastErrno = errno;
  }
  return -1;
}

// BIO_CTRL_EOF lets OpenSSL tell a peer that closed without close_notify
// (SSL_R_UNEXPECTED_EOF_WHILE_READING) from a failed system call.
long socketBioControl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_EOF) return static_cast<SocketBio*>(BIO_get_data(bio))->eof ? 1 : 0;
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "postwick socket");
    if (m == nullptr) return m;  // out of memory: the TLS set-up fails
    BIO_meth_set_write(m, socketBioWrite);
    BIO_meth_set_read(m, socketBioRead);
    BIO_meth_set_ctrl(m, socketBioControl);
    BIO_meth_set_create(m, socketBioCreate);
    return m;
  }();
  return method;
}

class SocketStream final : public Stream {
 public:
  SocketStream(int fd, std::string peer) : peer_(std::move(peer)), socket_{fd, 0, MSG_NOSIGNAL, false} {}
  ~SocketStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (socket_.fd >= 0) ::close(socket_.fd);
  }

  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline& deadline) override {
    if (socket_.fd < 0) return makeError("read from " + peer_ + ": connection already closed");
    if (ssl_ != nullptr) return readTls(data, size, deadline);
    plainDialogue_ = true;
    for (;;) {
      if (Status ready = waitFor(socket_.fd, POLLIN, deadline); !ready) return std::move(ready).takeError();
      ssize_t n = ::recv(socket_.fd, data, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return makeError("read from " + peer_ + ": " + text::systemErrorText(errno));
      }
    }
  }

  Status writeAll(std::string_view bytes, const Deadline& deadline) override {
    return writeWithFlags(bytes, deadline, MSG_NOSIGNAL);
  }

  Status writeBlock(std::string_view bytes, const Deadline& deadline) override {
    return writeWithFlags(bytes, deadline, MSG_NOSIGNAL | MSG_MORE);
  }

  Status writeWithFlags(std::string_view bytes, const Deadline& deadline, int flags) {
    if (socket_.fd < 0) return makeError("write to " + peer_ + ": connection already closed");
    if (ssl_ != nullptr) {
      socket_.sendFlags = flags;
      Status written = writeTls(bytes, deadline);
      socket_.sendFlags = MSG_NOSIGNAL;
      return written;
    }
    plainDialogue_ = true;
    int failed = 0;
    Status sent = sendAll(socket_.fd, bytes, flags, deadline, failed);
    if (failed != 0) return makeError("write to " + peer_ + ": " + text::systemErrorText(failed));
    return sent;
  }

  Status startTls(const TlsSettings& settings, const Deadline& deadline) override;

  void prepareTls(const std::string& serverName) override {
    if (socket_.fd >= 0 && ssl_ == nullptr) prepared_ = prepareTlsContext(serverName);
  }

  bool secure() const override { return ssl_ != nullptr && handshakeDone_; }

  Status close() override {
    if (socket_.fd < 0) return closing_;
    if (ssl_ != nullptr && handshakeDone_ && !tlsBroken_) closing_ = sendCloseNotify();
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (::close(socket_.fd) != 0 && closing_.ok() && errno != EINTR) {
      closing_ = makeError("close " + peer_ + ": " + text::systemErrorText(errno));
    }
    socket_.fd = -1;
    return closing_;
  }

 private:
  // Waits for what OpenSSL asked for, or fails with the error behind `result`.
  // Returns true when the operation should be retried.
  Result<bool> retryTls(int result, const Deadline& deadline, std::string_view operation) {
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (Status ready = waitFor(socket_.fd, events, deadline); !ready) return std::move(ready).takeError();
      return true;
    }
    tlsBroken_ = true;
    std::string what = std::string(operation) + " " + peer_ + ": ";
    if (error == SSL_ERROR_SYSCALL && socket_.lastErrno != 0) {
      return makeError(what + text::systemErrorText(socket_.lastErrno));
    }
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      return makeError(what + "connection closed by the server");
    }
    return makeError(what + lastOpenSslReason());
  }

  Result<std::size_t> readTls(char* data, std::size_t size, const Deadline& deadline) {
    for (;;) {
      ERR_clear_error();
      socket_.lastErrno = 0;
      std::size_t n = 0;
      int result = SSL_read_ex(ssl_, data, size, &n);
      if (result == 1) return n;
      int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (error == SSL_ERROR_SSL &&
          ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The server closed without close_notify; the reader reports the end.
        tlsBroken_ = true;
        return std::size_t{0};
      }
      Result<bool> retry = retryTls(result, deadline, "read from");
      if (!retry) return std::move(retry).takeError();
    }
  }

  Status writeTls(std::string_view bytes, const Deadline& deadline) {
    while (!bytes.empty()) {
      ERR_clear_error();
      socket_.lastErrno = 0;
      std::size_t n = 0;
      int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
      if (result == 1) {
        bytes.remove_prefix(n);
        continue;
      }
      Result<bool> retry = retryTls(result, deadline, "write to");
      if (!retry) return std::move(retry).takeError();
    }
    return {};
  }

  Status sendCloseNotify() {
    Deadline deadline{Clock::now() + kCloseNotifyLimit, "timed out sending the TLS close_notify alert"};
    for (;;) {
      ERR_clear_error();
      socket_.lastErrno = 0;
      int result = SSL_shutdown(ssl_);
      if (result >= 0) return {};
      Result<bool> retry = retryTls(result, deadline, "send TLS close_notify to");
      if (!retry) return std::move(retry).takeError();
    }
  }

  Error handshakeFailure(int result, const std::string& serverName);
  Status sendClientHello(std::string_view bytes, const Deadline& deadline, const std::string& serverName);
  std::string peerPort() const;

  std::string peer_;
  SocketBio socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshakeDone_ = false;
  bool tlsBroken_ = false;  // after a fatal TLS error no close_notify may be sent
  bool plainDialogue_ = false;  // bytes went either way before TLS (STARTTLS)
  Status closing_;
  std::shared_ptr<TlsContext> prepared_;  // by prepareTls, for the coming startTls
};

Status SocketStream::sendClientHello(std::string_view bytes, const Deadline& deadline,
                                     const std::string& serverName) {
  int failed = 0;
  Status sent = sendAll(socket_.fd, bytes, MSG_NOSIGNAL, deadline, failed);
  if (failed != 0) {
    socket_.lastErrno = failed;
    ERR_clear_error();
    return handshakeFailure(-1, serverName);
  }
  return sent;
}

Status SocketStream::startTls(const TlsSettings& settings, const Deadline& deadline) {
  if (socket_.fd < 0) return makeError("TLS handshake with " + peer_ + ": connection already closed");
  if (ssl_ != nullptr) return makeError("TLS handshake with " + peer_ + ": TLS is already in force");
  const std::string& name = settings.serverName;
  if (name.empty()) return makeError("TLS handshake: no server name to check the certificate against");
  // OpenSSL takes the name as a C string: a NUL would cut short the name the
  // certificate is checked against.
  if (name.find('\0') != std::string::npos) return makeError("TLS handshake with " + name + ": invalid server name");

  std::shared_ptr<TlsContext> prepared = settings.context != nullptr ? settings.context : std::move(prepared_);
  prepared_ = nullptr;
  if (prepared != nullptr) {
    if (!prepared->made) return prepared->made;
    context_ = prepared->context;
    SSL_CTX_up_ref(context_);
    ssl_ = prepared->takeSession(name);
  } else {
    Result<SSL_CTX*> made = newTlsContext();
    if (!made) return std::move(made).takeError();
    context_ = *made;
  }

  const bool begun = ssl_ != nullptr;
  if (!begun) ssl_ = SSL_new(context_);
  const BIO_METHOD* method = socketBioMethod();
  BIO* bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return makeError("TLS set-up: " + lastOpenSslReason());
  }
  BIO_set_data(bio, &socket_);
  SSL_set_bio(ssl_, bio, bio);

  if (begun) {
    // The ClientHello written ahead goes first, as SSL_connect would have
    // written it; a failure reads as that write's would.
    if (Status sent = sendClientHello(prepared->clientHello, deadline, name); !sent) {
      tlsBroken_ = true;
      return sent;
    }
  } else if (!configureServerName(ssl_, name)) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return makeError("TLS handshake with " + name + ": invalid server name");
  }

  for (;;) {
    ERR_clear_error();
    socket_.lastErrno = 0;
    int result = SSL_connect(ssl_);
    if (result == 1) break;
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (Status ready = waitFor(socket_.fd, events, deadline); !ready) {
        tlsBroken_ = true;
        return ready;
      }
      continue;
    }
    Error failure = handshakeFailure(result, name);
    tlsBroken_ = true;
    return failure;
  }
  // SSL_VERIFY_PEER already aborts an unverified handshake; checked again so
  // that no later change of the context can let one through.
  if (SSL_get_verify_result(ssl_) != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) {
    tlsBroken_ = true;
    return makeError("TLS handshake with " + serverNameInTexts(name, peer_) +
                     " failed: the certificate was not verified");
  }
  handshakeDone_ = true;
  return {};
}

// Whether `bytes` begin like an SMTP reply line: three digits, then a space or
// "-". A TLS record begins with a content type from 20 to 24, never a digit.
bool looksLikeSmtpReply(std::string_view bytes) {
  return bytes.size() == 4 && std::all_of(bytes.begin(), bytes.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
         (bytes[3] == ' ' || bytes[3] == '-');
}

std::string SocketStream::peerPort() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(socket_.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    if (const std::uint16_t port = portOf(address); port != 0) return std::to_string(port);
  }
  Result<ServerAddress> parts = splitServerAddress(peer_);
  return parts ? parts->port : std::string();
}

Error SocketStream::handshakeFailure(int result, const std::string& serverName) {
  std::string what = "TLS handshake with " + serverNameInTexts(serverName, peer_) + " failed: ";
  long verify = SSL_get_verify_result(ssl_);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH) {
    return makeError(what + "the certificate is not valid for the name " + serverName);
  }
  if (verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return makeError(what + "the certificate is not valid for the IP address " + serverName);
  }
  if (verify != X509_V_OK) return makeError(what + X509_verify_cert_error_string(verify));
  if (!plainDialogue_ && looksLikeSmtpReply(std::string_view(socket_.first, socket_.firstSize))) {
    // The usual cause: port 587, or another submission port that expects
    // STARTTLS, configured where only port 25 takes that path.
    return makeError(what + "the server answered in plain SMTP: on port " + peerPort() +
                     " it expects STARTTLS, which postwick uses where the port is written 25; set SMTP_TLS = starttls, "
                     "or use the server's TLS port (usually 465)");
  }

  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_SYSCALL && socket_.lastErrno != 0) {
    return makeError(what + text::systemErrorText(socket_.lastErrno));
  }
  unsigned long code = ERR_peek_last_error();
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN ||
      ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return makeError(what + "connection closed by the server");
  }
  int reason = ERR_GET_REASON(code);
  if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
    // The system's policy narrowed the versions, by MinProtocol and
    // MaxProtocol or by switching versions off (Protocol = -ALL, TLSv1.3):
    // the server may well offer TLS 1.2 or 1.3, only not one that the policy
    // allows.
    const bool switchedOff = (SSL_get_options(ssl_) & (SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3)) != 0;
    if (SSL_get_min_proto_version(ssl_) > TLS1_2_VERSION || SSL_get_max_proto_version(ssl_) < TLS1_3_VERSION ||
        switchedOff) {
      return makeError(what + "the server offers no TLS version that the system's TLS policy allows (" +
                       lastOpenSslReason() + ")");
    }
    return makeError(what + "the server offers neither TLS 1.2 nor TLS 1.3 (" + lastOpenSslReason() + ")");
  }
  if (reason == SSL_R_WRONG_VERSION_NUMBER) {
    // Typically a plain-text SMTP greeting where a TLS record was expected.
    return makeError(what + "the server did not answer in TLS (" + lastOpenSslReason() + ")");
  }
  return makeError(what + lastOpenSslReason());
}

std::string numericAddress(const ServerEndpoint& endpoint) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.size, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown address";
  }
  // Appended, not "[" + ...: GCC 12 at -O3 warns (-Wrestrict) of an
  // overlapping copy in a text prepended to a temporary string.
  std::string name = endpoint.family == AF_INET6 ? std::string("[").append(host).append("]") : std::string(host);
  return name.append(":").append(port);
}

// One connection attempt; `started` runs once the attempt is under way (or
// has ended at once). Returns the connected socket or the failure text.
Result<int> connectOne(const ServerEndpoint& endpoint, milliseconds timeout, const std::function<void()>& started) {
  std::string name = numericAddress(endpoint);
  int fd = ::socket(endpoint.family, endpoint.socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, endpoint.protocol);
  if (fd < 0) return makeError("socket for " + name + ": " + text::systemErrorText(errno));
  const Clock::time_point start = Clock::now();
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.size);
  int error = result == 0 ? 0 : errno;
  started();
  if (error == EINPROGRESS || error == EINTR) {
    std::string timeoutText = "timed out connecting to " + name;
    Status ready = waitFor(fd, POLLOUT, Deadline{start + timeout, timeoutText});
    if (!ready) {
      ::close(fd);
      return std::move(ready).takeError();
    }
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return makeError("connect " + name + ": " + text::systemErrorText(error));
  }
  int on = 1;
  // Commands are single writes answered by the server: without TCP_NODELAY
  // Nagle's algorithm and delayed ACKs stall each exchange.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

namespace {

// A port written as a number must name a port from 1 to 65535: the resolver
// takes a larger one modulo 65536 (74001 is port 8465), and 0 names none, as
// does "*". It reads a number after white space and a sign as well (" +465"
// is 465), so such a port counts as a number too, and a negative one is out
// of range. A port given by name is left to the resolver.
bool isBadPortNumber(std::string_view port) {
  if (port.empty() || port == "*") return true;
  port.remove_prefix(std::min(port.find_first_not_of(" \t\n\v\f\r"), port.size()));
  const bool negative = port.starts_with('-');
  if (negative || port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned long number = 0;
  for (char digit : port) {
    number = number * 10 + static_cast<unsigned long>(digit - '0');
    if (number > 65535) return true;
  }
  return number == 0 || negative;
}

// The IPv4 address that the resolver reads in a host that inet_pton does not:
// inet_aton's shorthand, octal and hex forms ("127.1", "0", "2130706433",
// "010.0.0.1", which is 8.0.0.1, not 10.0.0.1). The resolver reads a host so
// exactly when inet_aton does and nothing follows the address, where
// inet_aton stops at white space; a host with a NUL is refused when resolving.
std::optional<std::string> ipv4ReadByResolver(const std::string& host) {
  in_addr address{};
  if (host.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string::npos ||
      inet_aton(host.c_str(), &address) == 0) {
    return std::nullopt;
  }
  char shown[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, shown, sizeof shown);
  return std::string(shown);
}

}  // namespace

Result<ServerAddress> splitServerAddress(std::string_view server) {
  // An empty value is what a missing key or a misspelt [global] leaves.
  if (server.empty()) return makeError("SMTP_SERVER is missing or empty");
  const auto notOfTheForm = [&] {
    return makeError("SMTP_SERVER " + text::quote(server) + " is not of the form host:port");
  };
  ServerAddress address;
  // "[ADDR]:PORT" names an IP address, whose colons would split it; a name in
  // brackets ("[localhost]:25") is cut at the first colon like any other text.
  const std::size_t close = server.starts_with('[') ? server.find(']') : std::string_view::npos;
  const std::string_view after = close == std::string_view::npos ? std::string_view() : server.substr(close + 1);
  if (close != std::string_view::npos && (after.empty() || after.starts_with(':')) &&
      isIpLiteral(server.substr(1, close - 1))) {
    if (after.empty()) return notOfTheForm();
    address = {std::string(server.substr(1, close - 1)), std::string(after.substr(1)), true};
  } else if (std::size_t colon = server.find(':'); colon != std::string_view::npos) {
    address.host.assign(server.substr(0, colon));
    address.port.assign(server.substr(colon + 1));
    address.literal = isIpLiteral(address.host);
  } else {
    return notOfTheForm();
  }
  if (isBadPortNumber(address.port)) {
    return makeError("SMTP_SERVER " + text::quote(server) + ": the port must be a number from 1 to 65535");
  }
  // Connecting would go to the address the resolver reads, while the name
  // checks, the texts and the choice of AUTH take the host for a name: one
  // meaning for both is the address, and "010.0.0.1" would reach 8.0.0.1
  // where 10.0.0.1 was meant.
  if (!address.literal) {
    if (std::optional<std::string> read = ipv4ReadByResolver(address.host)) {
      return makeError("SMTP_SERVER " + text::quote(server) + ": the host reads as the IP address " + *read +
                       "; write an IPv4 address as four numbers from 0 to 255 without leading zeros");
    }
  }
  return address;
}

Result<ResolvedServer> resolveServer(std::string_view address) {
  Result<ServerAddress> parts = splitServerAddress(address);
  if (!parts) return std::move(parts).takeError();

  // The resolver would take an empty host, and "*" too, for the local
  // machine: a mail that was meant for a server must not go there by
  // accident.
  if (parts->host.empty() || parts->host == "*") {
    return makeError("address " + std::string(address) + ": missing host");
  }
  // The resolver takes C strings, so a NUL would cut the host or the port
  // short and connect somewhere else: "127.0.0.1\0.evil.test" is no name of
  // 127.0.0.1. Such a text names nothing, as the resolver would say.
  if (parts->host.find('\0') != std::string::npos) {
    return makeError("lookup " + parts->host + ": " + text::lowerInitial(gai_strerror(EAI_NONAME)));
  }
  if (parts->port.find('\0') != std::string::npos) {
    return makeError("lookup " + std::string(address) + ": unknown port " + parts->port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address is read as written, never looked up as a name.
  hints.ai_flags = parts->literal ? AI_NUMERICHOST : 0;
  addrinfo* addresses = nullptr;
  int status = getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &addresses);
  if (status == EAI_SERVICE) return makeError("lookup " + std::string(address) + ": unknown port " + parts->port);
  if (status != 0) {
    std::string reason = status == EAI_SYSTEM ? text::systemErrorText(errno) : text::lowerInitial(gai_strerror(status));
    return makeError("lookup " + parts->host + ": " + reason);
  }

  ResolvedServer server{std::string(address), {}};
  for (const addrinfo* candidate = addresses; candidate != nullptr; candidate = candidate->ai_next) {
    if (candidate->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ServerEndpoint endpoint{candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol, {},
                            candidate->ai_addrlen};
    std::memcpy(&endpoint.address, candidate->ai_addr, candidate->ai_addrlen);
    server.endpoints.push_back(endpoint);
  }
  freeaddrinfo(addresses);
  return server;
}

namespace {

// Whether the descriptor limit leaves kDescriptorsToOverlap free beside those
// open now (counted up to the first unused number, which is what a new
// descriptor gets, and its few successors).
bool descriptorsToSpare() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  int next = 0;
  while (next < kDescriptorsToOverlap && ::fcntl(next, F_GETFD) != -1) ++next;
  return limit.rlim_cur >= static_cast<rlim_t>(next + kDescriptorsToOverlap);
}

}  // namespace

Result<std::unique_ptr<Stream>> connectTcp(const ResolvedServer& server, milliseconds timeout,
                                           const std::function<void()>& whileConnecting) {
  bool pending = static_cast<bool>(whileConnecting);
  auto runOnce = [&] {
    if (!pending) return;
    pending = false;
    whileConnecting();
  };
  if (pending && !descriptorsToSpare()) runOnce();
  Error last = makeError("lookup " + server.address + ": no addresses");
  for (const ServerEndpoint& endpoint : server.endpoints) {
    Result<int> fd = connectOne(endpoint, timeout, runOnce);
    if (fd) {
      runOnce();
      return std::unique_ptr<Stream>(std::make_unique<SocketStream>(*fd, server.address));
    }
    last = std::move(fd).takeError();
  }
  runOnce();
  return last;
}

std::unique_ptr<Stream> adoptSocket(int fd, std::string peerName) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_unique<SocketStream>(fd, std::move(peerName));
}

std::string tlsConfigurationPath() {
  // Where the library looks, as CONF_get1_default_config_file() says, without
  // the library's own start-up that calling it costs.
  const char* variable = std::getenv("OPENSSL_CONF");
  return variable != nullptr ? variable : std::string(X509_get_default_cert_area()) + "/openssl.cnf";
}

std::string prepareTlsConfiguration(bool tlsFollows) {
  if (tlsFollows) {
    initializeOpenSsl(OPENSSL_INIT_LOAD_CONFIG);
    ERR_clear_error();
    return {};
  }
  std::string path = tlsConfigurationPath();

  // Loading costs more than half a millisecond that a plain run to port 25
  // without STARTTLS never spends: done now only where it must be, or where
  // the file cannot be read ahead of the library.
  if (tlsConfigurationReadsFurtherFiles(path).value_or(true)) initializeOpenSsl(OPENSSL_INIT_LOAD_CONFIG);
  return path;
}

}  // namespace postwick
