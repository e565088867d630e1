// A fast SMTP sink for benchmarks on loopback: it answers every command at
// once (AUTH PLAIN with 235), discards the message data at full speed and
// serves one connection after another until it is killed. TLS is terminated
// here with OpenSSL, from the first byte or after STARTTLS.
//
//   smtp_sink [--implicit-tls CERT KEY | --starttls CERT KEY] [--save FILE] PORT
//
// It listens on 127.0.0.1 and ::1 and prints "ready" once it does. --save
// writes the data of each message (dot-unstuffed, as the client meant it) to
// FILE, for preparing a pre-built message; it is slower and not for timing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Listens on loopback, takes one client at a time and plays a scripted SMTP server towards it.
// Control runs from main through the accept loop into serve, which reads a command line, picks a
// canned reply and writes it, until QUIT or a failed read or write ends the session. Connection
// hides whether bytes travel plain or through OpenSSL, and its line reader and data scanners all
// consume the same buffer, so bytes that arrive together with a command are still there for the
// next reader. A message body must be consumed by one of the two data scanners before command
// reading resumes, otherwise its lines would be taken for commands.
constexpr size_t kReadBufferSize = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "smtp_sink: %s\n", what.c_str());
  std::exit(1);
}

// With kStartTls a client may also stay in plain text: serve offers the upgrade but does not
// insist on it.
enum class TlsMode { kNone, kImplicit, kStartTls };

struct Settings {
  TlsMode tls = TlsMode::kNone;
  std::string certFile, keyFile, saveFile;
  int port = 0;
};

// The port must be the last argument and must not start with a dash. Text that is not a number
// becomes 0 in atoi and so ends in the usage message, as does a missing port. If both TLS options
// are given, the later one replaces mode, certificate and key.
Settings parseArguments(int argc, char** argv) {
  Settings settings;
  const char* usage = "usage: smtp_sink [--implicit-tls CERT KEY | --starttls CERT KEY] [--save FILE] PORT";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The bound on i keeps both file names inside argv, since the two increments below consume
    // them.
    if ((arg == "--implicit-tls" || arg == "--starttls") && i + 2 < argc) {
      settings.tls = arg == "--implicit-tls" ? TlsMode::kImplicit : TlsMode::kStartTls;
      settings.certFile = argv[++i];
      settings.keyFile = argv[++i];
    } else if (arg == "--save" && i + 1 < argc) {
      settings.saveFile = argv[++i];
    } else if (i == argc - 1 && !arg.empty() && arg[0] != '-') {
      settings.port = std::atoi(argv[i]);
    } else {
      die(usage);
    }
  }
  if (settings.port <= 0 || settings.port > 65535) die(usage);
  return settings;
}

// One client connection: a plain socket, optionally under TLS, with one large
// read buffer shared by the command reader and the data scanner.
class Connection {
 public:
  // Takes ownership of fd, which the destructor closes.
  explicit Connection(int fd) : fd_(fd), buffer_(kReadBufferSize) {}
  ~Connection() {
    // The TLS closing alert has to go out while the descriptor is still open, so the session is
    // ended before close.
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the server side of the handshake and blocks until it is done. From then on a non-null
  // ssl_ routes every read and write through TLS.
  bool startTls(SSL_CTX* context) {
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
      ERR_print_errors_fp(stderr);
      SSL_free(ssl_);
      // Reset so that the destructor does not shut down and free the session a second time; the
      // descriptor remains open until then.
      ssl_ = nullptr;
      return false;
    }
    return true;
  }
  bool underTls() const { return ssl_ != nullptr; }

  // Loops because a socket may accept only part of the bytes. For example, if 10 of 22 bytes are
  // taken, the view shrinks to the remaining 12 and the loop goes on.
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      long written = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                     : write(fd_, bytes.data(), bytes.size());
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }

  // One line without its CR LF; false when the client has gone.
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      const char* start = buffer_.data() + begin_;
      const void* newline = std::memchr(start, '\n', end_ - begin_);
      if (newline != nullptr) {
        size_t length = static_cast<const char*>(newline) - start;
        line.append(start, length);
        begin_ += length + 1;
        // A line ended by a bare LF is accepted too, because the CR is removed only if present.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // The line continues past the buffered bytes, so the part seen so far is kept in line before
      // the buffer is refilled.
      line.append(start, end_ - begin_);
      begin_ = end_;
      if (!fill()) return false;
    }
  }

  // Consumes the message data through the line "." and returns whether the
  // terminating line came. Lines are found with memchr; only the first three
  // bytes of each line matter, so nothing is copied.
  bool discardData() {
    // Both variables outlive a refill, so a terminator split between two reads is still
    // recognised: after ".\r" lineLength is 2, and the "\n" of the next read goes to head[2] and
    // makes it 3.
    size_t lineLength = 0;
    char head[3] = {0, 0, 0};
    for (;;) {
      const char* p = buffer_.data() + begin_;
      const char* end = buffer_.data() + end_;
      while (p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* segmentEnd = newline != nullptr ? newline + 1 : end;
        size_t segment = segmentEnd - p;
        for (size_t k = 0; lineLength + k < 3 && k < segment; ++k) head[lineLength + k] = p[k];
        lineLength += segment;
        p = segmentEnd;
        if (newline == nullptr) break;
        // head may hold bytes of an earlier line, but at a length of exactly 3 all of them have
        // been overwritten by the current one.
        bool terminator = lineLength == 3 && std::memcmp(head, ".\r\n", 3) == 0;
        lineLength = 0;
        if (terminator) {
          // Whatever follows the terminator, such as a QUIT sent in the same packet, stays
          // buffered for readLine.
          begin_ = p - buffer_.data();
          return true;
        }
      }
      begin_ = end_;
      if (!fill()) return false;
    }
  }

  // The same as discardData, but writes each line, dot-unstuffed, to file.
  bool saveData(FILE* file) {
    std::string line;
    for (;;) {
      std::string raw;
      for (;;) {
        const char* start = buffer_.data() + begin_;
        const void* newline = std::memchr(start, '\n', end_ - begin_);
        if (newline != nullptr) {
          size_t length = static_cast<const char*>(newline) - start + 1;
          raw.append(start, length);
          begin_ += length;
          break;
        }
        raw.append(start, end_ - begin_);
        begin_ = end_;
        if (!fill()) return false;
      }
      // Compared before unstuffing, since a content line consisting of one dot arrives as "..\r\n"
      // and must not end the message.
      if (raw == ".\r\n") return true;
      std::string_view unstuffed = raw;
      // raw ends in LF here and so is never empty, which front() requires. "..a" is written as
      // ".a".
      if (unstuffed.front() == '.') unstuffed.remove_prefix(1);
      std::fwrite(unstuffed.data(), 1, unstuffed.size(), file);
    }
  }

 private:
  // Blocks for more input and appends it at end_. False means end of stream or an error. Callers
  // mark everything as consumed first, which lets the whole buffer be reused, and must recompute
  // their pointers afterwards because the offsets restart at zero.
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    long got = ssl_ != nullptr ? SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_))
                               : read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got <= 0) return false;
    end_ += static_cast<size_t>(got);
    return true;
  }

  int fd_;
  // Null while the connection is in plain text.
  SSL* ssl_ = nullptr;
  std::vector<char> buffer_;
  // Unread bytes are those from begin_ up to, but not including, end_.
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Clearing bit 0x20 turns lower-case ASCII letters into upper case, so command must be given in
// capitals. The name has to end the line or be followed by a space: "data" matches DATA, "DATAX"
// does not.
bool startsWithCommand(std::string_view line, std::string_view command) {
  if (line.size() < command.size()) return false;
  for (size_t i = 0; i < command.size(); ++i) {
    if ((line[i] & ~0x20) != command[i]) return false;
  }
  return line.size() == command.size() || line[command.size()] == ' ';
}

void serve(Connection& client, const Settings& settings, SSL_CTX* context) {
  // With implicit TLS the handshake comes before the greeting, as the client sends no plain bytes
  // at all.
  if (settings.tls == TlsMode::kImplicit && !client.startTls(context)) return;
  if (!client.writeAll("220 sink ESMTP ready\r\n")) return;
  std::string line;
  while (client.readLine(line)) {
    // Only ever refers to string literals, so the view stays valid until it is written.
    std::string_view reply;
    if (startsWithCommand(line, "EHLO")) {
      bool offerStartTls = settings.tls == TlsMode::kStartTls && !client.underTls();
      reply = offerStartTls ? "250-sink\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"
                            : "250-sink\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
    } else if (startsWithCommand(line, "HELO")) {
      reply = "250 sink\r\n";
    } else if (startsWithCommand(line, "STARTTLS") && settings.tls == TlsMode::kStartTls && !client.underTls()) {
      // The 220 must leave in plain text before the handshake starts. No further reply follows;
      // the next line is read under TLS, where EHLO no longer lists STARTTLS.
      if (!client.writeAll("220 go ahead\r\n") || !client.startTls(context)) return;
      continue;
    } else if (startsWithCommand(line, "AUTH")) {
      // The search starts after "AUTH ", so a space found there separates mechanism and initial
      // response. "AUTH PLAIN" has none and gets the 334 prompt; the line then read is not
      // examined, as any credentials are accepted.
      if (line.find(' ', 5) == std::string::npos) {  // no initial response: ask for it
        if (!client.writeAll("334 \r\n") || !client.readLine(line)) return;
      }
      reply = "235 2.7.0 Authentication successful\r\n";
    } else if (startsWithCommand(line, "MAIL") || startsWithCommand(line, "RCPT") ||
               startsWithCommand(line, "RSET") || startsWithCommand(line, "NOOP")) {
      reply = "250 OK\r\n";
    } else if (startsWithCommand(line, "DATA")) {
      if (!client.writeAll("354 End data with <CR><LF>.<CR><LF>\r\n")) return;
      bool complete;
      if (settings.saveFile.empty()) {
        complete = client.discardData();
      } else {
        // Opening with "wb" truncates, so the file ends up holding the last message received.
        FILE* file = std::fopen(settings.saveFile.c_str(), "wb");
        if (file == nullptr) die("cannot write " + settings.saveFile);
        complete = client.saveData(file);
        std::fclose(file);
      }
      if (!complete) return;
      reply = "250 OK queued\r\n";
    } else if (startsWithCommand(line, "QUIT")) {
      client.writeAll("221 bye\r\n");
      return;
    } else if (line == "*") {
      reply = "501 cancelled\r\n";
    } else {
      reply = "502 command not implemented\r\n";
    }
    if (!client.writeAll(reply)) return;
  }
}

int listenOn(int family, const char* address, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  int yes = 1;
  // Allows a restart on the same port while connections of the previous run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  // A failed bind or listen returns -1 instead of exiting, so main can carry on with the other
  // address family.
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parseArguments(argc, argv);
  // Writing to a client that has disconnected then returns an error, which ends that session
  // rather than the process.
  signal(SIGPIPE, SIG_IGN);

  SSL_CTX* context = nullptr;
  if (settings.tls != TlsMode::kNone) {
    context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      die("cannot load " + settings.certFile + " / " + settings.keyFile);
    }
  }

  std::vector<pollfd> listeners;
  for (auto [family, address] : {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    int fd = listenOn(family, address, settings.port);
    if (fd >= 0) listeners.push_back({fd, POLLIN, 0});
  }
  if (listeners.empty()) die("cannot listen on port " + std::to_string(settings.port));
  std::printf("ready\n");
  // Stdout is fully buffered when it is a pipe, so a script waiting for "ready" would not see it
  // without the flush.
  std::fflush(stdout);

  for (;;) {
    if (poll(listeners.data(), listeners.size(), -1) < 0) continue;
    for (pollfd& listener : listeners) {
      if ((listener.revents & POLLIN) == 0) continue;
      int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int yes = 1;
      // Replies are small, and Nagle's algorithm could hold them back and distort the timings.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      // Lives for one loop pass, so the socket is closed before the next accept. Other clients
      // wait in the listen queue meanwhile.
      Connection client(fd);
      serve(client, settings, context);
    }
  }
}
