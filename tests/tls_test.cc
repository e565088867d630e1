// The TCP and TLS streams on loopback, against an OpenSSL server run by the
// test with a private CA and certificates made at run time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "smtp.h"
#include "support/loopback_socket.h"
#include "transport.h"

namespace postwick {
namespace {

using namespace std::chrono_literals;

// Turns a Status into text, so a failed comparison prints the error message itself rather than
// just false.
std::string outcome(const Status& status) { return status.ok() ? "ok" : status.error().message; }

// Resolves, then connects, as the delivery does.
Result<std::unique_ptr<Stream>> connectTo(std::string_view address, Connection connection,
                                          std::string_view serverName, const SmtpLimits& limits = {}) {
  // A lookup error is moved into the result as it is, so a test sees the same text from either
  // stage.
  Result<ResolvedServer> server = resolveServer(address);
  if (!server) return std::move(server).takeError();
  return connectServer(*server, connection, serverName, limits);
}

// OpenSSL objects are counted references and must go back through their own free functions, not
// through delete.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate with its private key. Both are owned, so an Identity can be moved but not copied;
// a CA's key also signs the certificates issued below it.
struct Identity {
  Key key;
  Cert cert;
};

// A certificate for `key`, signed by `issuer` (self-signed when null), valid
// from `notBefore` to `notAfter` seconds from now.
Identity makeIdentity(const char* commonName, const Identity* issuer, bool ca, const char* altNames,
                      long notBefore = -3600, long notAfter = 86400) {
  // Gives each certificate of the run its own serial number, also across different issuers.
  static long serial = 1;
  Identity made{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* cert = made.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Both ends are offsets in seconds from now. The defaults span one hour back to one day ahead;
  // -7200 and -3600 make a certificate that ran out an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfter);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // Without an issuer the certificate names itself. The subject must be filled in before this
  // point, since a self-signed certificate takes its issuer name from it.
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  X509V3_CTX context;
  // The context tells the extension code whose keys to use: "hash" is computed from this
  // certificate's public key, set above, and "keyid:always" copies the issuer's key identifier.
  X509V3_set_ctx(&context, issuerCert, cert, nullptr, nullptr, 0);
  // A CA may sign certificates and a leaf may not. Marked critical, these limits must be honoured
  // by whoever checks the chain.
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
  };
  if (issuer != nullptr) extensions.push_back({NID_authority_key_identifier, "keyid:always"});
  if (!ca) extensions.push_back({NID_ext_key_usage, "serverAuth"});
  if (altNames != nullptr) extensions.push_back({NID_subject_alt_name, altNames});
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    EXPECT_NE(nullptr, extension) << value;
    // The certificate takes a copy, so the extension is freed right after; -1 appends it at the
    // end.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, or zero on failure.
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
  EXPECT_NE(0, X509_sign(cert, signer, EVP_sha256()));
  return made;
}

// Writes the certificate without its key. If the file cannot be opened, the assertion leaves this
// function alone; the caller carries on.
void writePem(X509* cert, const std::string& path) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  PEM_write_bio_X509(file, cert);
  BIO_free(file);
}

// What the server side saw of one connection.
struct ServerLog {
  bool handshake = false;
  std::string sni;  // empty: none sent
  int version = 0;
  std::vector<std::string> lines;  // client lines, CR LF removed
  bool closeNotify = false;
  std::vector<std::size_t> records;  // the length of each TLS record received
};

// Notes the length field of each TLS record header the server receives.
void noteRecord(int writing, int, int contentType, const void* bytes, std::size_t size, SSL*, void* log) {
  // The callback also reports sent records and whole handshake messages. Just the five-byte
  // headers of received records pass.
  if (writing != 0 || contentType != SSL3_RT_HEADER || size < 5) return;
  const auto* header = static_cast<const unsigned char*>(bytes);
  // The last two header bytes hold the length, high byte first: 0x40 and 0x11 give 0x4011, or
  // 16401.
  static_cast<ServerLog*>(log)->records.push_back(std::size_t{header[3]} << 8 | header[4]);
}

// One connection of the test server: blocking socket, optional TLS.
class ServerConnection {
 public:
  // Takes over the descriptor and closes it in the destructor; the context and the log are
  // borrowed from TestServer and must outlive the connection.
  ServerConnection(int fd, SSL_CTX* context, ServerLog& log) : fd_(fd), context_(context), log_(log) {}
  // SSL_free accepts null, which covers a connection that stayed plain. It does not close a
  // descriptor given through SSL_set_fd, so that is done separately.
  ~ServerConnection() {
    SSL_free(ssl_);
    ::close(fd_);
  }

  bool handshake() {
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    // Set before SSL_accept, so the records of the handshake itself are noted too.
    SSL_set_msg_callback(ssl_, noteRecord);
    SSL_set_msg_callback_arg(ssl_, &log_);
    // After a failure ssl_ stays set and send() would still go through it, so a dialogue should
    // return when this gives false.
    if (SSL_accept(ssl_) != 1) return false;
    log_.handshake = true;
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    log_.sni = sni != nullptr ? sni : "";
    log_.version = SSL_version(ssl_);
    return true;
  }

  // The presence of ssl_ picks the path. A dialogue can thus start in plain text, call handshake()
  // after its STARTTLS reply, and go on with the same calls.
  void send(std::string_view bytes) {
    if (ssl_ != nullptr) {
      // No flag can be passed here to hold back SIGPIPE, as the plain branch does; the signal mask
      // of the server thread covers this case.
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }

  // The next client line, also kept in the log; nullopt at the end.
  std::optional<std::string> readLine() {
    for (;;) {
      // Looks in the buffer before reading, since one read may bring several lines. From "EHLO
      // x\r\nQU" it returns "EHLO x" and keeps "QU" for the next call.
      std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        log_.lines.push_back(line);
        return line;
      }
      char chunk[4096];
      int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                              : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      // Covers the end of the connection, an error and the receive time limit alike. An unfinished
      // line stays out of the log.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  SSL* ssl() { return ssl_; }

  // Takes in what the client has sent so far (its ClientHello, say).
  void drain() {
    // One read straight from the socket, beneath any TLS. It waits until something arrives, the
    // client closes, or the receive limit passes.
    char chunk[4096];
    (void)::recv(fd_, chunk, sizeof chunk, 0);
  }

  // Reads to the end of the connection and notes whether it ended with close_notify.
  void expectEnd() {
    char chunk[256];
    int n;
    // Any data still arriving is thrown away; what counts is how the reading stops. handshake()
    // must have run, since this goes through ssl_.
    while ((n = SSL_read(ssl_, chunk, sizeof chunk)) > 0) {
    }
    // OpenSSL reports ZERO_RETURN when the client's close_notify came in. A bare TCP close or a
    // timeout gives another code and leaves the flag false.
    log_.closeNotify = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }

 private:
  int fd_;
  SSL_CTX* context_;
  ServerLog& log_;
  // Null for as long as the connection is plain.
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// Tests fill this in by position, as in {dnsLeaf_, TLS1_2_VERSION, TLS1_2_VERSION}, so the order
// of the members matters. The identity is borrowed.
struct ServerOptions {
  const Identity* identity = nullptr;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
};

// Accepts one connection on 127.0.0.1 (or ::1) and runs `dialogue` on it in a thread.
class TestServer {
 public:
  TestServer(const ServerOptions& options, std::function<void(ServerConnection&)> dialogue) : ipv6_(options.ipv6) {
    if (ipv6_) {
      // The address is left with port zero, so the kernel picks a free port and getsockname tells
      // which. Tests running side by side then do not compete for a number.
      listener_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
      socklen_t size = sizeof address;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
      port_ = ntohs(address.sin6_port);
    } else {
      listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address));
      socklen_t size = sizeof address;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
      port_ = ntohs(address.sin_port);
    }
    // Listening starts before the constructor returns, so a client may connect at once; the kernel
    // holds the connection until the thread accepts it.
    EXPECT_EQ(0, ::listen(listener_, 1));

    context_ = SSL_CTX_new(TLS_server_method());
    if (options.minVersion < TLS1_2_VERSION) {
      // Old protocol versions need the lowest security level to be offered at all.
      SSL_CTX_set_cipher_list(context_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_security_level(context_, 0);
    }
    SSL_CTX_set_min_proto_version(context_, options.minVersion);
    SSL_CTX_set_max_proto_version(context_, options.maxVersion);
    if (options.identity != nullptr) {
      // The context takes its own references, so the suite's shared identity remains usable for
      // other servers.
      SSL_CTX_use_certificate(context_, options.identity->cert.get());
      SSL_CTX_use_PrivateKey(context_, options.identity->key.get());
    }
    // Started last, because the thread uses the listener, the context and the log. It holds a
    // pointer to this object, which therefore must stay in place until finish() has joined it.
    thread_ = std::thread([this, dialogue = std::move(dialogue)] {
      // The server's own writes to a client that has gone must not kill the
      // test; the client side never relies on this.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      pollfd entry{listener_, POLLIN, 0};
      // If no client connects within five seconds the thread gives up, so that finish() does not
      // wait forever.
      if (::poll(&entry, 1, 5000) != 1) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      timeval limit{5, 0};
      // Limits each wait for client bytes to five seconds. A client that falls silent then ends
      // the dialogue's read instead of hanging the test.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Lives just as long as the dialogue: when that returns, the connection is closed, and the
      // client sees the end.
      ServerConnection connection(fd, context_, log_);
      dialogue(connection);
    });
  }
  ~TestServer() {
    // The thread must be joined before the context is freed, as its connection may still be using
    // it.
    finish();
    SSL_CTX_free(context_);
  }

  std::string address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  int port() const { return port_; }
  // Waits for the dialogue to end; then the log is complete.
  const ServerLog& finish() {
    // Joining comes before the close because the thread may still be polling the listener. The two
    // checks let finish() be called again, as the destructor does after a test has called it.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return log_;
  }

 private:
  bool ipv6_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* context_ = nullptr;
  ServerLog log_;
  std::thread thread_;
};

// Answers EHLO with `extensions` and QUIT with 221, then waits for the end.
void greetAndQuit(ServerConnection& c, std::string_view extensions = "250 mx.test\r\n") {
  // Works in step with the client: a greeting, then one reply for each line received. Returning
  // early closes the connection. The final wait needs TLS to be up.
  c.send("220 mx.test ESMTP\r\n");
  if (!c.readLine()) return;
  c.send(extensions);
  if (!c.readLine()) return;
  c.send("221 bye\r\n");
  c.expectEnd();
}

// Answers each command up to DATA with `replies` in turn, takes the data to
// its end, then accepts it, answers QUIT and waits for the end.
void serveTransaction(ServerConnection& c, std::initializer_list<const char*> replies) {
  // The commands are not checked here; tests compare the logged lines afterwards. The number of
  // replies must match the client's commands: three for MAIL, RCPT and DATA, four with AUTH in
  // front.
  for (const char* reply : replies) {
    c.readLine();
    c.send(reply);
  }
  while (std::optional<std::string> line = c.readLine()) {
    // A lone dot ends the data. A message line that begins with a dot arrives with a second one in
    // front, so it cannot be mistaken for the end.
    if (*line == ".") break;
  }
  c.send("250 queued\r\n");
  c.readLine();
  c.send("221 bye\r\n");
  c.expectEnd();
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Identity(makeIdentity("Postwick Test CA", nullptr, true, nullptr));
    otherCa_ = new Identity(makeIdentity("Untrusted CA", nullptr, true, nullptr));
    dnsLeaf_ = new Identity(makeIdentity("mx.test", ca_, false, "DNS:mx.test,DNS:localhost"));
    ipLeaf_ = new Identity(makeIdentity("127.0.0.1", ca_, false, "IP:127.0.0.1"));
    ipv6Leaf_ = new Identity(makeIdentity("::1", ca_, false, "IP:::1,IP:fe80::25"));
    expiredLeaf_ = new Identity(makeIdentity("mx.test", ca_, false, "DNS:mx.test", -7200, -3600));
    untrustedLeaf_ = new Identity(makeIdentity("mx.test", otherCa_, false, "DNS:mx.test"));
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("postwick-tls-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    caFile_ = new std::string((*dir_ / "ca.pem").string());
    writePem(ca_->cert.get(), *caFile_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete ca_;
    delete otherCa_;
    delete dnsLeaf_;
    delete ipLeaf_;
    delete ipv6Leaf_;
    delete expiredLeaf_;
    delete untrustedLeaf_;
    delete dir_;
    delete caFile_;
  }

  // The client trusts the test CA through the standard variable; verification
  // itself is the production code path.
  void SetUp() override {
    // Saved for each test because some tests point these variables elsewhere. TearDown also runs
    // after a failed assertion, so the next test starts from the original values.
    saveVariable("SSL_CERT_FILE", savedFile_);
    saveVariable("SSL_CERT_DIR", savedDir_);
    setenv("SSL_CERT_FILE", caFile_->c_str(), 1);
    // Keeps a directory set by the caller's environment from adding further trusted roots.
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    restoreVariable("SSL_CERT_FILE", savedFile_);
    restoreVariable("SSL_CERT_DIR", savedDir_);
  }

  // An unset variable and an empty one are kept apart: nullopt leads to unsetenv on the way back,
  // an empty string to setenv.
  static void saveVariable(const char* name, std::optional<std::string>& saved) {
    const char* value = std::getenv(name);
    saved = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restoreVariable(const char* name, const std::optional<std::string>& saved) {
    if (saved) setenv(name, saved->c_str(), 1);
    else unsetenv(name);
  }

  static Identity* ca_;
  static Identity* otherCa_;
  static Identity* dnsLeaf_;
  static Identity* ipLeaf_;
  static Identity* ipv6Leaf_;
  static Identity* expiredLeaf_;
  static Identity* untrustedLeaf_;
  static std::filesystem::path* dir_;
  static std::string* caFile_;
  std::optional<std::string> savedFile_;
  std::optional<std::string> savedDir_;
};

Identity* TlsTest::ca_;
Identity* TlsTest::otherCa_;
Identity* TlsTest::dnsLeaf_;
Identity* TlsTest::ipLeaf_;
Identity* TlsTest::ipv6Leaf_;
Identity* TlsTest::expiredLeaf_;
Identity* TlsTest::untrustedLeaf_;
std::filesystem::path* TlsTest::dir_;
std::string* TlsTest::caFile_;

// A trusted chain over each version: SNI carries the DNS name, the dialogue
// runs under TLS and ends with close_notify.
TEST_F(TlsTest, TrustedChainOverTls12And13) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    // The same version as lower and upper bound leaves the handshake no choice, so the logged
    // version must equal it.
    TestServer server({dnsLeaf_, version, version}, [](ServerConnection& c) {
      if (c.handshake()) greetAndQuit(c);
    });
    // An address, not "localhost": a build environment may have no
    // /etc/hosts. The end-to-end tests connect by name.
    Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, "mx.test");
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    EXPECT_TRUE((*stream)->secure());
    SmtpClient client(**stream, "mx.test");
    EXPECT_EQ("ok", outcome(client.open()));
    EXPECT_EQ("ok", outcome(client.greet()));
    EXPECT_EQ("ok", outcome(client.quit()));
    // The server is still waiting for the client to close. quit() has to end the TLS session, or
    // this join would last until the receive limit and closeNotify would stay false.
    const ServerLog& log = server.finish();
    EXPECT_EQ(version, log.version);
    EXPECT_EQ("mx.test", log.sni);
    EXPECT_EQ((std::vector<std::string>{"EHLO localhost", "QUIT"}), log.lines);
    EXPECT_TRUE(log.closeNotify);
  }
}

TEST_F(TlsTest, IpLiteralIsCheckedAsAnAddressAndSentWithoutSni) {
  struct Row {
    const char* label;
    const Identity* identity;
    bool ipv6;
    std::string serverName;
  } rows[] = {
      {"IPv4", ipLeaf_, false, "127.0.0.1"},
      {"IPv6", ipv6Leaf_, true, "::1"},
      {"link-local IPv6, its zone not part of the name", ipv6Leaf_, true, "fe80::25%lo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TestServer server({row.identity, TLS1_2_VERSION, TLS1_3_VERSION, row.ipv6}, [](ServerConnection& c) {
      if (c.handshake()) greetAndQuit(c);
    });
    Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, row.serverName);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    SmtpClient client(**stream, row.serverName);
    EXPECT_EQ("ok", outcome(client.open()));
    EXPECT_EQ("ok", outcome(client.greet()));
    EXPECT_EQ("ok", outcome(client.quit()));
    const ServerLog& log = server.finish();
    EXPECT_TRUE(log.handshake);
    EXPECT_EQ("", log.sni);
  }
}

// Texts name an IPv6 server as it is configured, "[ADDR]:PORT", so that the
// address's colons do not run into the port's.
TEST_F(TlsTest, Ipv6ServerIsNamedInBrackets) {
  TestServer server({ipLeaf_, TLS1_2_VERSION, TLS1_3_VERSION, true}, [](ServerConnection& c) {
    if (c.handshake()) greetAndQuit(c);
  });
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, "::1");
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ("TLS handshake with " + server.address() + " failed: the certificate is not valid for the IP address ::1",
            stream.error().message);
}

TEST_F(TlsTest, HandshakeFailuresSayWhy) {
  auto handshake = [](ServerConnection& c) {
    if (c.handshake()) greetAndQuit(c);
  };
  struct Row {
    const char* label;
    const Identity* identity;
    const char* serverName;
    int maxVersion;
    std::function<void(ServerConnection&)> dialogue;
    std::string want;
  } rows[] = {
      {"untrusted root", untrustedLeaf_, "mx.test", TLS1_3_VERSION, handshake,
       "TLS handshake with mx.test failed: unable to get local issuer certificate"},
      {"expired", expiredLeaf_, "mx.test", TLS1_3_VERSION, handshake,
       "TLS handshake with mx.test failed: certificate has expired"},
      {"name mismatch", dnsLeaf_, "other.test", TLS1_3_VERSION, handshake,
       "TLS handshake with other.test failed: the certificate is not valid for the name other.test"},
      {"IP literal not in the certificate", dnsLeaf_, "127.0.0.1", TLS1_3_VERSION, handshake,
       "TLS handshake with 127.0.0.1 failed: the certificate is not valid for the IP address 127.0.0.1"},
      {"TLS 1.1 only", dnsLeaf_, "mx.test", TLS1_1_VERSION, handshake,
       "TLS handshake with mx.test failed: the server offers neither TLS 1.2 nor TLS 1.3 "
       "(tlsv1 alert protocol version)"},
      {"server speaks plain SMTP", dnsLeaf_, "mx.test", TLS1_3_VERSION,
       [](ServerConnection& c) {
         c.send("220 mx.test ESMTP\r\n");
         c.drain();
       },
       "TLS handshake with mx.test failed: the server answered in plain SMTP: on port {port} it expects STARTTLS, "
       "which postwick uses where the port is written 25; set SMTP_TLS = starttls, or use the server's TLS port "
       "(usually 465)"},
      {"server speaks plain SMTP, a reply of several lines", dnsLeaf_, "mx.test", TLS1_3_VERSION,
       [](ServerConnection& c) {
         c.send("220-mx.test ESMTP\r\n220 ready\r\n");
         c.drain();
       },
       "TLS handshake with mx.test failed: the server answered in plain SMTP: on port {port} it expects STARTTLS, "
       "which postwick uses where the port is written 25; set SMTP_TLS = starttls, or use the server's TLS port "
       "(usually 465)"},
      {"server speaks something else", dnsLeaf_, "mx.test", TLS1_3_VERSION,
       [](ServerConnection& c) {
         c.send("HTTP/1.1 400 Bad Request\r\n\r\n");
         c.drain();
       },
       "TLS handshake with mx.test failed: the server did not answer in TLS (wrong version number)"},
      {"server hangs up", dnsLeaf_, "mx.test", TLS1_3_VERSION, [](ServerConnection& c) { c.drain(); },
       "TLS handshake with mx.test failed: connection closed by the server"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ServerOptions options{row.identity, row.maxVersion == TLS1_1_VERSION ? TLS1_1_VERSION : TLS1_2_VERSION,
                          row.maxVersion};
    TestServer server(options, row.dialogue);
    Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, row.serverName);
    ASSERT_FALSE(stream.ok());
    std::string want = row.want;
    if (std::size_t at = want.find("{port}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(server.port()));
    }
    EXPECT_EQ(want, stream.error().message);
    EXPECT_FALSE(server.finish().handshake);
  }
}

// The port-25 path: plain first, STARTTLS, and the EHLO under TLS decides what
// follows (AUTH offered only there; 8BITMIME offered only before).
TEST_F(TlsTest, StartTlsSwitchesAndTheSecondEhloDecides) {
  // Two EHLO rounds on one connection, the first plain and the second under TLS, with different
  // extensions in the replies.
  TestServer server({dnsLeaf_}, [](ServerConnection& c) {
    c.send("220 mx.test ESMTP\r\n");
    c.readLine();
    c.send("250-mx.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n");
    c.readLine();
    c.send("220 go ahead\r\n");
    if (!c.handshake()) return;
    c.readLine();
    c.send("250-mx.test\r\n250 AUTH PLAIN\r\n");
    // The replies answer AUTH, MAIL, RCPT and DATA in that order.
    serveTransaction(c, {"235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"});
  });
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kPlain, "mx.test");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  SmtpClient client(**stream, "mx.test");
  ASSERT_EQ("ok", outcome(client.open()));
  ASSERT_EQ("ok", outcome(client.greet()));
  EXPECT_FALSE(client.hasExtension("AUTH"));
  ASSERT_TRUE(client.hasExtension("STARTTLS"));
  // The test does not call greet() again, yet the log shows a second EHLO: startTls() sends it
  // itself, and the extension checks below see its answer.
  ASSERT_EQ("ok", outcome(client.startTls()));
  EXPECT_TRUE(client.secure());
  ASSERT_TRUE(client.hasExtension("AUTH"));
  PlainAuth plain({"", "a@mx.test", SecretString("pw"), "mx.test"});
  ASSERT_EQ("ok", outcome(client.authenticate(plain)));
  ASSERT_EQ("ok", outcome(client.mail("a@mx.test")));
  ASSERT_EQ("ok", outcome(client.rcpt("b@mx.test")));
  Result<DataWriter> data = client.data();
  ASSERT_TRUE(data.ok());
  // The leading dot of ".dot" must be doubled on the wire; the log therefore holds "..dot",
  // followed by the lone dot that close() sends.
  ASSERT_EQ("ok", outcome(data->write("Subject: hi\r\n\r\n.dot\r\n")));
  ASSERT_EQ("ok", outcome(data->close()));
  ASSERT_EQ("ok", outcome(client.quit()));

  const ServerLog& log = server.finish();
  EXPECT_EQ("mx.test", log.sni);
  // MAIL FROM goes out without a BODY parameter, since 8BITMIME was in the first EHLO reply but
  // not in the second.
  EXPECT_EQ((std::vector<std::string>{"EHLO localhost", "STARTTLS", "EHLO localhost", "AUTH PLAIN AGFAbXgudGVzdABwdw==",
                                      "MAIL FROM:<a@mx.test>", "RCPT TO:<b@mx.test>", "DATA", "Subject: hi", "",
                                      "..dot", ".", "QUIT"}),
            log.lines);
  EXPECT_TRUE(log.closeNotify);
}

// After STARTTLS was accepted the server was meant to speak TLS; a plain
// reply then is no sign of a wrong port, and the general text stands.
TEST_F(TlsTest, PlainReplyAfterStartTlsIsNoWrongPort) {
  TestServer server({dnsLeaf_}, [](ServerConnection& c) {
    c.send("220 mx.test ESMTP\r\n");
    c.readLine();
    c.send("250-mx.test\r\n250 STARTTLS\r\n");
    c.readLine();
    c.send("220 go ahead\r\n");
    // Waiting for the ClientHello makes sure the client has begun its handshake, so the plain line
    // that follows is read as a TLS record.
    c.drain();  // the ClientHello
    c.send("220 mx.test ESMTP\r\n");
    c.drain();
  });
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kPlain, "mx.test");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  SmtpClient client(**stream, "mx.test");
  ASSERT_EQ("ok", outcome(client.open()));
  ASSERT_EQ("ok", outcome(client.greet()));
  EXPECT_EQ("TLS handshake with mx.test failed: the server did not answer in TLS (wrong version number)",
            outcome(client.startTls()));
}

// A server that asks for a second handshake in the middle of the dialogue
// (TLS 1.2 HelloRequest) is refused: the server never gets its renegotiation,
// and the dialogue goes no further.
TEST_F(TlsTest, RenegotiationByTheServerIsRefused) {
  // Declared before the server so that it outlives the thread that writes it. It is read after
  // finish(), when that thread has ended.
  int serverFailure = 0;
  // Held to TLS 1.2 because TLS 1.3 has no renegotiation.
  TestServer server({dnsLeaf_, TLS1_2_VERSION, TLS1_2_VERSION}, [&serverFailure](ServerConnection& c) {
    if (!c.handshake()) return;
    ASSERT_EQ(1, SSL_renegotiate(c.ssl()));
    ASSERT_EQ(1, SSL_do_handshake(c.ssl()));  // sends the HelloRequest
    c.send("220 mx.test ESMTP\r\n");
    // The OpenSSL error queue belongs to the thread, so the reason must be fetched here, right
    // after the failed read, and not by the test.
    if (!c.readLine()) serverFailure = ERR_GET_REASON(ERR_peek_last_error());
    c.send("250 mx.test\r\n");
  });
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, "mx.test");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  SmtpClient client(**stream, "mx.test");
  // The greeting is still read normally; the refusal shows at the next exchange, where the server
  // answers it with an alert.
  EXPECT_EQ("ok", outcome(client.open()));
  EXPECT_EQ("read from " + server.address() + ": handshake failure alert from the server", outcome(client.greet()));
  const ServerLog& log = server.finish();
  EXPECT_EQ(SSL_R_NO_RENEGOTIATION, serverFailure);
  EXPECT_TRUE(log.lines.empty());
}

// Under TLS the message data goes out in full records (16384 bytes of
// plaintext each), over implicit TLS and after STARTTLS alike: a receiver
// opens one record per 16 KiB, not one per 4 KiB.
TEST_F(TlsTest, MessageDataTravelsInFullRecords) {
  // A line is 80 bytes with its CR LF. The message grows to the first multiple of 80 that reaches
  // 49152, which is 615 lines or 49200 bytes.
  std::string line(78, 'x');
  line += "\r\n";
  std::string message;
  while (message.size() < 3 * 16384) message += line;
  const std::size_t wireSize = message.size() + 3;  // and ".\r\n"
  struct Row {
    const char* label;
    int version;
    Connection connection;
  } rows[] = {
      {"implicit TLS 1.2", TLS1_2_VERSION, Connection::kTls},
      {"implicit TLS 1.3", TLS1_3_VERSION, Connection::kTls},
      {"STARTTLS, TLS 1.3", TLS1_3_VERSION, Connection::kPlain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    bool startTls = row.connection == Connection::kPlain;
    TestServer server({dnsLeaf_, row.version, row.version}, [startTls](ServerConnection& c) {
      // With implicit TLS the handshake precedes the greeting; with STARTTLS it follows the 220
      // reply further down, and a second EHLO is read before both paths meet at the 250.
      if (!startTls && !c.handshake()) return;
      c.send("220 mx.test ESMTP\r\n");
      c.readLine();
      if (startTls) {
        c.send("250-mx.test\r\n250 STARTTLS\r\n");
        c.readLine();
        c.send("220 go ahead\r\n");
        if (!c.handshake()) return;
        c.readLine();
      }
      c.send("250 mx.test\r\n");
      serveTransaction(c, {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"});
    });
    Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), row.connection, "mx.test");
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    SmtpClient client(**stream, "mx.test");
    ASSERT_EQ("ok", outcome(client.open()));
    ASSERT_EQ("ok", outcome(client.greet()));
    if (startTls) {
      ASSERT_EQ("ok", outcome(client.startTls()));
    }
    ASSERT_EQ("ok", outcome(client.mail("a@mx.test")));
    ASSERT_EQ("ok", outcome(client.rcpt("b@mx.test")));
    Result<DataWriter> data = client.data();
    ASSERT_TRUE(data.ok());
    ASSERT_EQ("ok", outcome(data->write(message)));
    ASSERT_EQ("ok", outcome(data->close()));
    ASSERT_EQ("ok", outcome(client.quit()));

    const ServerLog& log = server.finish();
    // Finding all 615 lines intact shows that packing the data into large records did not lose or
    // split any of them.
    EXPECT_EQ(static_cast<long>(message.size() / line.size()),
              std::count(log.lines.begin(), log.lines.end(), std::string(78, 'x')));
    // A full record's ciphertext is its 16384 bytes and the cipher's overhead;
    // the handshake's records, the commands and the tail are all far smaller.
    std::size_t fullRecords = std::count_if(log.records.begin(), log.records.end(),
                                            [](std::size_t length) { return length > 16384; });
    // 49203 bytes on the wire hold three full records of 16384, with 51 bytes left for a short
    // one. Smaller writes would yield no record above 16384 and fail here.
    EXPECT_EQ(wireSize / 16384, fullRecords);
  }
}

TEST_F(TlsTest, HandshakeTimeLimit) {
  // The server accepts but says nothing for longer than the client's limit of 100 ms, so the
  // client's timeout comes before the server's close. The test still lasts the full sleep, as the
  // server's destructor joins the thread.
  TestServer server({dnsLeaf_}, [](ServerConnection&) { std::this_thread::sleep_for(500ms); });
  SmtpLimits limits;
  limits.tlsHandshake = 100ms;
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, "mx.test", limits);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ("timed out in the TLS handshake with mx.test", stream.error().message);
}

// SSL_CERT_DIR: a hashed directory serves the lookup lazily.
TEST_F(TlsTest, TrustsAHashedCertificateDirectory) {
  std::filesystem::path hashed = *dir_ / "hashed";
  std::filesystem::create_directories(hashed);
  char name[16];
  // OpenSSL finds a certificate in such a directory by file name: the hash of the subject as eight
  // hex digits, then a dot and a counter. With the ending NUL that takes 11 of the 16 bytes.
  snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_->cert.get()));
  writePem(ca_->cert.get(), (hashed / name).string());
  // Left set, the CA file would make the handshake succeed without the directory ever being used.
  // TearDown puts both variables back.
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", hashed.c_str(), 1);

  TestServer server({dnsLeaf_}, [](ServerConnection& c) {
    if (c.handshake()) c.expectEnd();
  });
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, "mx.test");
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  // No SMTP is spoken; closing the stream must send close_notify by itself.
  EXPECT_EQ("ok", outcome((*stream)->close()));
  EXPECT_TRUE(server.finish().closeNotify);
}

TEST_F(TlsTest, UnreadableTrustFileIsReported) {
  setenv("SSL_CERT_FILE", (*dir_ / "missing.pem").c_str(), 1);
  // The dialogue does nothing, so the wanted message can come from nowhere but the client's own
  // loading of the trust file.
  TestServer server({dnsLeaf_}, [](ServerConnection&) {});
  Result<std::unique_ptr<Stream>> stream = connectTo(server.address(), Connection::kTls, "mx.test");
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ("load trusted certificates from " + (*dir_ / "missing.pem").string() + ": no such file or directory",
            stream.error().message);
}

TEST(Transport, ConnectFailuresSayWhy) {
  const test::LoopbackSocket probe = test::bindLoopback(0);
  ASSERT_GE(probe.fd, 0);
  ::close(probe.fd);  // nothing listens on this port now
  std::string closedPort = std::to_string(probe.port);

  Result<ResolvedServer> closed = resolveServer("127.0.0.1:" + closedPort);
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  Result<std::unique_ptr<Stream>> refused = connectTcp(*closed, 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ("connect 127.0.0.1:" + closedPort + ": connection refused", refused.error().message);

  Result<std::unique_ptr<Stream>> none = connectTcp(ResolvedServer{"mx.test:25", {}}, 1s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("lookup mx.test:25: no addresses", none.error().message);
}

// A listening socket on 127.0.0.1 that accepts nothing until asked: a
// connection made to it waits in its queue, which polling it shows.
struct Listener {
  Listener() {
    const test::LoopbackSocket bound = test::bindLoopback(4);
    EXPECT_GE(bound.fd, 0);
    fd = bound.fd;
    port = bound.port;
  }
  ~Listener() { ::close(fd); }
  bool hasConnection(int waitMs) const {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, waitMs) == 1;
  }
  int fd;
  int port;
};

// The local work (the confinement, the TLS context) runs once, while the
// first attempt is under way: the connection is already in the server's
// queue, and nothing has been sent or read; then `connected`, then the
// first byte. Where the descriptor limit is tight, it runs before the socket
// is opened instead. Every address refused, or none at all, it still runs
// once, and the failure reads as before.
TEST(Transport, LocalWorkOverlapsTheConnectBeforeAnyByte) {
  Listener listener;
  Result<ResolvedServer> server = resolveServer("127.0.0.1:" + std::to_string(listener.port));
  ASSERT_TRUE(server.ok()) << server.error().message;
  std::vector<std::string> events;
  auto localWork = [&] {
    events.push_back(listener.hasConnection(2000) ? "local work, the connection in the queue" : "local work, no connection");
  };
  Result<std::unique_ptr<Stream>> stream =
      connectServer(*server, Connection::kPlain, "mx.test", {}, [&] { events.push_back("connected"); }, localWork);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ(events, (std::vector<std::string>{"local work, the connection in the queue", "connected"}));
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  char byte;
  EXPECT_EQ(-1, ::recv(accepted, &byte, 1, MSG_DONTWAIT)) << "the client sent nothing";
  ::close(accepted);
  (void)(*stream)->close();

  // A tight descriptor limit: the local work comes first.
  events.clear();
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  int next = 0;
  while (::fcntl(next, F_GETFD) != -1) ++next;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next + kDescriptorsToOverlap - 1);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
  stream = connectServer(*server, Connection::kPlain, "mx.test", {}, {}, [&] {
    events.push_back(listener.hasConnection(0) ? "local work, the connection in the queue" : "local work, no connection");
  });
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  EXPECT_EQ(events, std::vector<std::string>{"local work, no connection"});
  ::close(::accept(listener.fd, nullptr, nullptr));
  (void)(*stream)->close();

  const int closedPort = listener.port;
  ::close(listener.fd);
  listener.fd = -1;
  struct Row {
    ResolvedServer server;
    std::string want;
  } rows[] = {
      {*server, "connect 127.0.0.1:" + std::to_string(closedPort) + ": connection refused"},
      {ResolvedServer{"mx.test:25", {}}, "lookup mx.test:25: no addresses"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    int ran = 0;
    Result<std::unique_ptr<Stream>> failed = connectServer(row.server, Connection::kTls, "mx.test", {}, {}, [&] { ++ran; });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, row.want);
    EXPECT_EQ(ran, 1);
  }
}

// Everything that can go wrong with the address itself shows when it is
// resolved, before anything is connected (or confined).
TEST(Transport, LookupFailuresSayWhy) {
  Result<ResolvedServer> unknown = resolveServer("nosuch.invalid:25");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(0u, unknown.error().message.find("lookup nosuch.invalid: ")) << unknown.error().message;

  // A NUL cuts neither the host nor the port short: nothing is connected to.
  struct Row {
    std::string address;
    std::string want;
  } rows[] = {
      {std::string("127.0.0.1\0.evil.test:25", 23), std::string("lookup 127.0.0.1\0.evil.test: name or service not known", 54)},
      {std::string("127.0.0.1:25\0" "9", 14),
       "lookup " + std::string("127.0.0.1:25\0" "9", 14) + ": unknown port " + std::string("25\0" "9", 4)},
      {"127.0.0.1:no-such-service", "lookup 127.0.0.1:no-such-service: unknown port no-such-service"},
      {"mx.test", "SMTP_SERVER \"mx.test\" is not of the form host:port"},
      {":25", "address :25: missing host"},
      {"*:4465", "address *:4465: missing host"},
      {"127.0.0.1:*", "SMTP_SERVER \"127.0.0.1:*\": the port must be a number from 1 to 65535"},
      {"[fe80::25%lo]:74001", "SMTP_SERVER \"[fe80::25%lo]:74001\": the port must be a number from 1 to 65535"},
      {"::1:25", "address ::1:25: missing host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Result<ResolvedServer> resolved = resolveServer(row.address);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(row.want, resolved.error().message);
  }

  // Every address of the name, in the resolver's order, with the port.
  Result<ResolvedServer> literal = resolveServer("[::1]:587");
  ASSERT_TRUE(literal.ok()) << literal.error().message;
  EXPECT_EQ("[::1]:587", literal->address);
  ASSERT_EQ(1u, literal->endpoints.size());
  EXPECT_EQ(AF_INET6, literal->endpoints[0].family);
  EXPECT_EQ(587, ntohs(reinterpret_cast<const sockaddr_in6&>(literal->endpoints[0].address).sin6_port));

  // A link-local address goes out through the interface its zone names.
  Result<ResolvedServer> linkLocal = resolveServer("[fe80::25%lo]:25");
  ASSERT_TRUE(linkLocal.ok()) << linkLocal.error().message;
  ASSERT_EQ(1u, linkLocal->endpoints.size());
  const auto& zoned = reinterpret_cast<const sockaddr_in6&>(linkLocal->endpoints[0].address);
  EXPECT_EQ(25, ntohs(zoned.sin6_port));
  EXPECT_EQ(if_nametoindex("lo"), zoned.sin6_scope_id);
}

// The configuration is read whole, in pieces of 64 KiB: a word that makes
// the library read another file counts wherever it stands, also after the
// first MiB or cut by the end of a piece, and only outside a comment, also
// one whose "#" came in the piece before.
TEST(Transport, TlsConfigurationThatReadsFurtherFilesIsFoundAnywhere) {
  char pattern[] = "/tmp/postwick-tls-conf-XXXXXX";
  // mkdtemp writes the final name into pattern, which is why that is an array and not a pointer to
  // a literal.
  const std::filesystem::path directory = ::mkdtemp(pattern);
  const std::size_t piece = 1 << 16;
  // Adds lines of 64 bytes while at least 66 remain, so the closing line has 2 to 65 bytes to fill
  // and its length cannot go below zero. For 65532 bytes that is 1023 lines and a last one of 60.
  // The size must be at least 2.
  auto padding = [](std::size_t size) {  // comment lines of exactly `size` bytes
    std::string text;
    while (size - text.size() >= 66) text += "# " + std::string(61, 'x') + "\n";
    return text + "#" + std::string(size - text.size() - 2, 'y') + "\n";
  };
  const std::string policy = "[system_default]\nMinProtocol = TLSv1.2\n";
  // The offsets put the end of a 65536-byte piece at a chosen place. After padding of piece - 4,
  // the first piece ends in ".inc" and the next begins with "lude". After piece - 3 it ends in
  // "#.i", so the comment sign must be remembered along with the start of the word.
  struct Row {
    const char* label;
    std::string content;
    bool want;
  } rows[] = {
      {"a policy alone", policy, false},
      {"an include", ".include /etc/ssl/more.cnf\n" + policy, true},
      {"an include in a comment", policy + "# .include /etc/ssl/more.cnf\n", false},
      {"a provider after the comment's line", "# note\nproviders = provider_sect\n", true},
      {"an include after the first MiB", padding(1 << 20) + ".include /etc/ssl/more.cnf\n", true},
      {"an include cut by the end of a piece", padding(piece - 4) + ".include /etc/ssl/more.cnf\n", true},
      {"a comment whose line crosses the end of a piece",
       padding(piece - 100) + "# " + std::string(200, 'z') + " .include /etc/ssl/more.cnf\n" + policy, false},
      {"an include on the line after a comment that crosses the end",
       padding(piece - 100) + "# " + std::string(200, 'z') + "\n.include /etc/ssl/more.cnf\n", true},
      {"a comment's # in the bytes carried over",
       padding(piece - 3) + "#." + "include /etc/ssl/more.cnf\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::filesystem::path file = directory / "openssl.cnf";
    // Each row overwrites the same file; mode "wb" empties it first, so a shorter text leaves
    // nothing of the row before.
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(row.content.data(), 1, row.content.size(), out);
    std::fclose(out);
    // The answer has three values: true, false, and nullopt when the file was not judged.
    EXPECT_EQ(tlsConfigurationReadsFurtherFiles(file.string()), std::optional<bool>(row.want));
  }
  // A file that does not exist cannot pull in others, so the answer is a plain false and not
  // nullopt.
  EXPECT_EQ(tlsConfigurationReadsFurtherFiles((directory / "missing.cnf").string()), std::optional<bool>(false));
  const std::filesystem::path fifo = directory / "fifo.cnf";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const int keepOpen = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // so that opening it does not wait
  EXPECT_EQ(tlsConfigurationReadsFurtherFiles(fifo.string()), std::nullopt) << "a pipe is left to the library";
  ::close(keepOpen);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace postwick
