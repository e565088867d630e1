#include "smtp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base64.h"
#include "text.h"

namespace postwick {
namespace {

constexpr std::size_t kBufferSize = 4096;
// What is kept of a reply. RFC 5321 allows 512 octets a line; these bounds are
// generous on purpose, yet keep a hostile server from growing our memory.
constexpr std::size_t kMaxReplyLine = 64 * 1024;  // bytes of one line, without its line end
constexpr std::size_t kMaxReply = 1024 * 1024;    // bytes of a whole reply as received
// The largest plaintext of one TLS record (RFC 8446 section 5.1, RFC 5246
// section 6.2.1). A smaller write under TLS becomes a smaller record, and every
// record costs the receiver a read and a decryption of its own.
constexpr std::size_t kTlsBlockSize = 16384;
// A plain connection's block: each is one send(2), so 4096-byte blocks cost
// 35,000 system calls for a 100 MiB attachment. 64 KiB, about one loopback
// segment, sent a 100 MiB attachment to a receiver that reads as fast as it
// can in half the time of 4096-byte blocks; 16 KiB and 256 KiB were no
// better, and a receiver that is slower than the client (Postfix, reading
// 4096 bytes at a time) took the same time with each.
constexpr std::size_t kPlainBlockSize = 65536;
constexpr std::string_view kLocalName = "localhost";
// The longest AUTH line with its CR LF (RFC 4954 section 4).
constexpr std::size_t kMaxAuthLine = 12288;
// A client that writes a group of commands before reading their replies must
// keep the group within the TCP window, "usually, but not always, 4K octets"
// (RFC 2920 section 3.1): a server that stops reading while its replies wait
// unread would otherwise leave both sides blocked in writing.
constexpr std::size_t kPipelineWindow = 4096;
// How long the replies a server sent before a write to it failed are waited
// for. A connection the server has closed or reset answers at once: its bytes
// are there or they are not; only a live one that stopped taking bytes waits.
constexpr std::chrono::milliseconds kRepliesBeforeFailedWrite{500};
// The code of a well-formed reply line, or 0.
int lineCode(std::string_view line) {
  if (line.size() < 3) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code >= 100 ? code : 0;
}

// Server text reaches the user's terminal only in the escaped form, so that no
// reply can forge a line or drive the terminal.
Error replyError(const Reply& reply) {
  return makeError(std::to_string(reply.code) + " " + text::escapeControls(reply.text));
}

// "the reply to EHLO" -> "reply to EHLO too long: more than 65536 bytes in one line"
Error tooLong(std::string_view step, std::size_t limit, std::string_view where) {
  if (step.starts_with("the ")) step.remove_prefix(4);
  return makeError(std::string(step) + " too long: more than " + std::to_string(limit) + " bytes " +
                   std::string(where));
}

Deadline deadlineAfter(std::chrono::milliseconds limit, const std::string& timeoutText) {
  return Deadline{Clock::now() + limit, timeoutText};
}

// A negative reply (RFC 5321 section 4.2.1): the server refuses.
bool refuses(const Reply& reply) { return reply.code >= 400; }

}  // namespace

Status checkEnvelopePath(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) {
    return makeError("smtp: A line must not contain CR or LF");
  }
  return {};
}

Result<bool> ReplyParser::addLine(std::string_view line) {
  if (!started_) {
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
      return makeError("short response: " + text::escapeControls(line));
    }
    int code = lineCode(line);
    if (code == 0) return makeError("invalid response code: " + text::escapeControls(line));
    started_ = true;
    reply_.code = code;
    reply_.text.assign(line.substr(4));
    return line[3] == ' ';
  }
  reply_.text += '\n';
  if (line.size() >= 4 && (line[3] == ' ' || line[3] == '-') && lineCode(line) == reply_.code) {
    reply_.text.append(line.substr(4));
    return line[3] == ' ';
  }
  reply_.text.append(line);
  return false;
}

namespace {

// The first extension line of an EHLO reply text, from the line after `from`
// on, whose keyword is `keyword`; `from` is moved to its end.
std::optional<std::string_view> extensionLine(std::string_view ehloText, std::string_view keyword,
                                              std::size_t& from) {
  std::size_t newline = ehloText.find('\n', from);
  while (newline != std::string_view::npos) {
    std::size_t start = newline + 1;
    newline = ehloText.find('\n', start);
    std::string_view line = ehloText.substr(start, newline == std::string_view::npos ? newline : newline - start);
    if (line.substr(0, line.find(' ')) == keyword) {
      from = newline == std::string_view::npos ? ehloText.size() : newline;
      return line;
    }
  }
  from = ehloText.size();
  return std::nullopt;
}

std::optional<std::string_view> extensionLine(std::string_view ehloText, std::string_view keyword) {
  std::size_t from = 0;
  return extensionLine(ehloText, keyword, from);
}

}  // namespace

bool listsExtension(std::string_view ehloText, std::string_view keyword) {
  return extensionLine(ehloText, keyword).has_value();
}

std::optional<std::uint64_t> declaredSizeLimit(std::string_view ehloText) {
  const std::optional<std::string_view> line = extensionLine(ehloText, "SIZE");
  if (!line || line->size() <= 5) return std::nullopt;
  std::string_view number = line->substr(5);
  // A stray blank at the end of the line is no reason to ignore the limit.
  while (!number.empty() && (number.back() == ' ' || number.back() == '\t')) number.remove_suffix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t limit = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (limit > (UINT64_MAX - digit) / 10) return std::nullopt;
    limit = limit * 10 + digit;
  }
  if (limit == 0) return std::nullopt;
  return limit;
}

bool listsAuthMechanism(std::string_view ehloText, std::string_view mechanism) {
  for (std::size_t from = 0; std::optional<std::string_view> line = extensionLine(ehloText, "AUTH", from);) {
    std::string_view rest = line->substr(std::min(line->find(' '), line->size()));
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the space before each name
      const std::size_t end = std::min(rest.find(' '), rest.size());
      if (text::equalsIgnoringAsciiCase(rest.substr(0, end), mechanism)) return true;
      rest.remove_prefix(end);
    }
  }
  return false;
}

namespace {

// The password must never cross an unencrypted connection to a remote host,
// nor go to a server other than the one it was meant for.
Status checkSaslServer(const SaslServer& server, std::string_view host) {
  if (!server.tls && server.name != "localhost" && server.name != "127.0.0.1" && server.name != "::1") {
    return makeError("unencrypted connection");
  }
  if (server.name != host) return makeError("wrong host name");
  return {};
}

}  // namespace

Result<SaslStart> PlainAuth::start(const SaslServer& server) {
  if (Status allowed = checkSaslServer(server, credentials_.host); !allowed) return std::move(allowed).takeError();
  SecretString response;
  response.append(credentials_.identity).append(1, '\0');
  response.append(credentials_.user).append(1, '\0');
  response.append(credentials_.password.view());
  return SaslStart{"PLAIN", std::move(response)};
}

Result<std::optional<SecretString>> PlainAuth::next(std::string_view challenge) {
  if (Result<std::string> decoded = decodeBase64(challenge); !decoded) return std::move(decoded).takeError();
  return makeError("unexpected server challenge");
}

Result<SaslStart> LoginAuth::start(const SaslServer& server) {
  if (Status allowed = checkSaslServer(server, credentials_.host); !allowed) return std::move(allowed).takeError();
  return SaslStart{"LOGIN", SecretString()};
}

// The challenges ("Username:", "Password:" in base64 by custom) differ from
// server to server, and some are not base64 at all: only their order counts.
Result<std::optional<SecretString>> LoginAuth::next(std::string_view) {
  switch (answered_++) {
    case 0:
      return std::optional<SecretString>(SecretString(credentials_.user));
    case 1: {
      std::optional<SecretString> password(std::move(credentials_.password));
      credentials_.password.wipe();
      return password;
    }
    default:
      return makeError("unexpected server challenge");
  }
}

namespace {

// Both OAuth mechanisms separate their fields with this byte.
constexpr char kOAuthSeparator = '\x01';

bool holdsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// What both OAuth mechanisms check before the token goes anywhere: the
// server, as for a password, then the fields. A control character could end
// a field early (0x01 separates them) and RFC 6750 allows none in a token, so
// such a field is refused here rather than sent.
Status checkOAuth(const SaslServer& server, const OAuthCredentials& credentials) {
  if (Status allowed = checkSaslServer(server, credentials.host); !allowed) return allowed;
  if (holdsControl(credentials.user)) return makeError("the user name holds a control character");
  if (holdsControl(credentials.token.view())) return makeError("the access token holds a control character");
  return {};
}

// The "status" member of a JSON object, as the error challenges of
// OAUTHBEARER (RFC 7628 section 3.2.2) and XOAUTH2 carry it: a string's text
// between its quotes, escapes as written, or a number's text. Nothing when
// the text is no such object or has no such member. The text is the server's:
// it is only scanned, and whoever shows it escapes it.
std::optional<std::string_view> jsonStatus(std::string_view json) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < json.size() && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) ++at;
  };
  // The string whose opening quote is at `at`; `at` moves past its end.
  auto string = [&]() -> std::optional<std::string_view> {
    const std::size_t start = ++at;
    while (at < json.size() && json[at] != '"') at += json[at] == '\\' ? 2 : 1;
    if (at >= json.size()) return std::nullopt;
    return json.substr(start, at++ - start);
  };
  skipSpace();
  if (at >= json.size() || json[at] != '{') return std::nullopt;
  ++at;
  for (;;) {
    skipSpace();
    if (at >= json.size() || json[at] != '"') return std::nullopt;
    const std::optional<std::string_view> key = string();
    skipSpace();
    if (!key || at >= json.size() || json[at] != ':') return std::nullopt;
    ++at;
    skipSpace();
    if (at >= json.size()) return std::nullopt;
    std::optional<std::string_view> value;
    if (json[at] == '"') {
      value = string();
      if (!value) return std::nullopt;
    } else if (json[at] == '{' || json[at] == '[') {
      // A nested value is passed over whole; its strings may hold brackets.
      for (std::size_t depth = 0;;) {
        if (at >= json.size()) return std::nullopt;
        if (json[at] == '"') {
          if (!string()) return std::nullopt;
          continue;
        }
        if (json[at] == '{' || json[at] == '[') ++depth;
        if (json[at] == '}' || json[at] == ']') --depth;
        ++at;
        if (depth == 0) break;
      }
    } else {
      const std::size_t start = at;
      while (at < json.size() && std::string_view(",} \t\r\n").find(json[at]) == std::string_view::npos) ++at;
      const std::string_view literal = json.substr(start, at - start);
      if (!literal.empty() && (literal[0] == '-' || (literal[0] >= '0' && literal[0] <= '9'))) value = literal;
    }
    if (*key == "status" && value) return value;
    skipSpace();
    if (at >= json.size() || json[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace

Result<std::optional<SecretString>> OAuthMechanism::next(std::string_view challenge) {
  Result<std::string> decoded = decodeBase64(challenge);
  if (!decoded) return std::move(decoded).takeError();
  if (std::exchange(challenged_, true)) return makeError("unexpected server challenge");
  if (std::optional<std::string_view> status = jsonStatus(*decoded)) {
    note_ = " (token status: " + text::escapeControls(*status) + ")";
  }
  return std::optional<SecretString>(dummyResponse());
}

Result<SaslStart> OAuthBearerAuth::start(const SaslServer& server) {
  if (Status allowed = checkOAuth(server, credentials_); !allowed) return std::move(allowed).takeError();
  // The gs2 header names the user as the authorisation identity, as RFC
  // 7628's examples do: a server that holds the mailboxes of many users then
  // knows whose the token must be instead of guessing from the token alone.
  // In a saslname (RFC 5801) "=" and "," are written "=3D" and "=2C".
  SecretString response;
  response.append("n,");
  if (!credentials_.user.empty()) {
    response.append("a=");
    for (char c : credentials_.user) {
      response.append(c == '=' ? "=3D" : c == ',' ? "=2C" : std::string_view(&c, 1));
    }
  }
  response.append(",").append(1, kOAuthSeparator);
  response.append("host=").append(credentials_.host).append(1, kOAuthSeparator);
  if (credentials_.port != 0) {
    response.append("port=").append(std::to_string(credentials_.port)).append(1, kOAuthSeparator);
  }
  response.append("auth=Bearer ").append(credentials_.token.view());
  response.append(2, kOAuthSeparator);
  credentials_.token.wipe();
  return SaslStart{"OAUTHBEARER", std::move(response)};
}

// RFC 7628 section 3.2.3: the client answers the error with the dummy
// response "%x01", and the server then ends the exchange with its failure.
SecretString OAuthBearerAuth::dummyResponse() const { return SecretString(std::string_view(&kOAuthSeparator, 1)); }

Result<SaslStart> XOAuth2Auth::start(const SaslServer& server) {
  if (Status allowed = checkOAuth(server, credentials_); !allowed) return std::move(allowed).takeError();
  SecretString response;
  response.append("user=").append(credentials_.user).append(1, kOAuthSeparator);
  response.append("auth=Bearer ").append(credentials_.token.view());
  response.append(2, kOAuthSeparator);
  credentials_.token.wipe();
  return SaslStart{"XOAUTH2", std::move(response)};
}

// XOAUTH2's error challenge is answered with an empty response, after which
// the server sends its failure.
SecretString XOAuth2Auth::dummyResponse() const { return SecretString(); }

void DotEncoder::encode(std::string_view piece, std::string& out) {
  const char* p = piece.data();
  const char* end = p + piece.size();
  while (p != end) {
    switch (state_) {
      case State::kDataStart:
      case State::kLineStart:
        if (*p == '.') out += '.';
        state_ = State::kInLine;
        break;
      case State::kInLine: {
        // Lines that end in CR LF and do not start with "." go out unchanged,
        // so they are copied as one run; the search is memchr's, not a byte loop.
        const char* run = p;
        for (;;) {
          const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
          const char* lineEnd = lf != nullptr ? lf : end;
          const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(lineEnd - p)));
          if (cr != nullptr && cr + 1 != lf) {
            // A CR that is not followed by LF within this piece.
            p = cr + 1;
            out.append(run, p);
            state_ = State::kAfterCr;
            break;
          }
          if (lf == nullptr) {
            p = end;
            out.append(run, p);
            break;
          }
          if (cr == nullptr) {
            // A bare LF: written as CR LF.
            out.append(run, lf).append("\r\n");
            p = lf + 1;
            state_ = State::kLineStart;
            break;
          }
          p = lf + 1;
          if (p == end || *p == '.') {
            out.append(run, p);
            state_ = State::kLineStart;
            break;
          }
        }
        break;
      }
      case State::kAfterCr:
        out += *p;
        state_ = *p == '\n' ? State::kLineStart : State::kInLine;
        ++p;
        break;
    }
  }
}

void DotEncoder::finish(std::string& out) {
  switch (state_) {
    case State::kLineStart:
      out += ".\r\n";
      break;
    case State::kAfterCr:
      out += "\n.\r\n";
      break;
    case State::kDataStart:
    case State::kInLine:
      out += "\r\n.\r\n";
      break;
  }
  state_ = State::kLineStart;
}

Status DataWriter::sendBlock(std::string_view block) {
  const std::string timeoutText = "timed out sending the message data";
  Status written = client_->stream_.writeBlock(block, deadlineAfter(client_->limits_.dataBlock, timeoutText));
  if (!written) {
    SmtpClient* client = std::exchange(client_, nullptr);
    const SmtpClient::Awaited end = client->awaitingDataEnd();
    return client->fail(client->failedWrite(std::move(written).takeError(), {&end, 1}));
  }
  return {};
}

Status DataWriter::write(std::string_view piece) {
  if (client_ == nullptr || client_->closed_) return makeError("smtp: the message data is already closed");
  while (!piece.empty()) {
    // Encoding at most one buffer's worth at a time keeps the buffer small
    // whatever the size of the piece.
    std::size_t take = std::min(piece.size(), blockSize_);
    encoder_.encode(piece.substr(0, take), buffer_);
    piece.remove_prefix(take);
    std::size_t sent = 0;
    // More data follows every full block; the tail goes out with writeAll.
    for (; buffer_.size() - sent >= blockSize_; sent += blockSize_) {
      if (Status written = sendBlock(std::string_view(buffer_).substr(sent, blockSize_)); !written) return written;
    }
    buffer_.erase(0, sent);
  }
  return {};
}

Status DataWriter::writeLines(std::string_view lines) {
  if (!encoder_.atLineStart()) return write(lines);
  if (client_ == nullptr || client_->closed_) return makeError("smtp: the message data is already closed");
  if (lines.empty()) return {};
  encoder_.passedLines();
  while (!lines.empty()) {
    if (buffer_.empty() && lines.size() >= blockSize_) {
      if (Status written = sendBlock(lines.substr(0, blockSize_)); !written) return written;
      lines.remove_prefix(blockSize_);
      continue;
    }
    const std::size_t take = std::min(lines.size(), blockSize_ - buffer_.size());
    buffer_.append(lines.substr(0, take));
    lines.remove_prefix(take);
    if (buffer_.size() < blockSize_) break;
    if (Status written = sendBlock(buffer_); !written) return written;
    buffer_.clear();
  }
  return {};
}

Status DataWriter::close() {
  if (client_ == nullptr || client_->closed_) return makeError("smtp: the message data is already closed");
  SmtpClient* client = std::exchange(client_, nullptr);
  encoder_.finish(buffer_);
  // The tail of the data and the terminating line go out in one write, and
  // with PIPELINING QUIT too (RFC 2920 lets it end a group): its 221 comes
  // with the 250, without a round trip of its own.
  client->quitSent_ = client->pipelining();
  if (client->quitSent_) buffer_.append("QUIT\r\n");
  const std::string timeoutText = "timed out sending the message data";
  const Deadline deadline = deadlineAfter(client->limits_.dataBlock, timeoutText);
  Status written = client->stream_.writeAll(buffer_, deadline);
  buffer_.clear();
  // The reply decides, not this write: a server that refuses the message
  // before it has all of it may reply and close, so the write fails while its
  // reply waits to be read. Only a write that ran out of time ends here.
  const SmtpClient::Awaited end = client->awaitingDataEnd();
  if (!written && Clock::now() >= deadline.at) {
    return client->fail(client->failedWrite(std::move(written).takeError(), {&end, 1}));
  }
  Result<Reply> reply = client->awaitReply(end);
  if (!reply) return client->fail(std::move(reply).takeError());
  return {};
}

Result<std::unique_ptr<Stream>> connectServer(const ResolvedServer& server, Connection connection,
                                              std::string_view serverName, const SmtpLimits& limits,
                                              const std::function<void()>& connected,
                                              const std::function<void()>& whileConnecting) {
  // The local work overlaps the TCP handshake's round trip: the confinement,
  // then, for TLS from the first byte, the TLS context with its trusted roots.
  std::shared_ptr<TlsContext> context;
  Result<std::unique_ptr<Stream>> stream = connectTcp(server, limits.connect, [&] {
    if (whileConnecting) whileConnecting();
    if (connection == Connection::kTls) context = prepareTlsContext(std::string(serverName));
  });
  if (stream && connected) connected();
  if (!stream || connection == Connection::kPlain) return stream;
  const std::string timeoutText =
      "timed out in the TLS handshake with " + serverNameInTexts(std::string(serverName), server.address);
  Status handshake = (*stream)->startTls(TlsSettings{std::string(serverName), std::move(context)},
                                         deadlineAfter(limits.tlsHandshake, timeoutText));
  if (!handshake) {
    (void)(*stream)->close();
    return std::move(handshake).takeError();
  }
  return stream;
}

SmtpClient::SmtpClient(Stream& stream, std::string serverName, const SmtpLimits& limits)
    : stream_(stream), serverName_(std::move(serverName)), limits_(limits) {}

Error SmtpClient::fail(Error error) {
  (void)close();
  return error;
}

Status SmtpClient::close() {
  if (!closed_) {
    closed_ = true;
    closing_ = stream_.close();
  }
  return closing_;
}

Result<std::string> SmtpClient::readLine(const Deadline& deadline, std::string_view step,
                                         std::size_t& received) {
  std::size_t scanned = inputStart_;
  for (;;) {
    std::size_t newline = input_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::size_t end = newline > inputStart_ && input_[newline - 1] == '\r' ? newline - 1 : newline;
      if (end - inputStart_ > kMaxReplyLine) return tooLong(step, kMaxReplyLine, "in one line");
      std::string line = input_.substr(inputStart_, end - inputStart_);
      received += newline + 1 - inputStart_;
      inputStart_ = newline + 1;
      return line;
    }
    input_.erase(0, inputStart_);
    inputStart_ = 0;
    scanned = input_.size();
    // Nothing more of a line is kept than the longest one allowed and the CR
    // that may end it: an endless line costs no more memory than that.
    if (input_.size() > kMaxReplyLine + 1) return tooLong(step, kMaxReplyLine, "in one line");
    char chunk[kBufferSize];
    Result<std::size_t> count = stream_.readSome(chunk, sizeof chunk, deadline);
    if (!count) return std::move(count).takeError();
    if (*count == 0) {
      return makeError("connection closed by the server while waiting for " + std::string(step));
    }
    input_.append(chunk, *count);
  }
}

Result<Reply> SmtpClient::readReply(int code, Accept accept, std::chrono::milliseconds limit,
                                    std::string_view step, bool* answered) {
  const std::string timeoutText = "timed out waiting for " + std::string(step);
  Result<Reply> reply = readWholeReply(deadlineAfter(limit, timeoutText), step, answered);
  if (reply && !accepts(accept, code, *reply)) return replyError(*reply);
  return reply;
}

bool SmtpClient::accepts(Accept accept, int code, const Reply& reply) {
  switch (accept) {
    case Accept::kExact:
      return reply.code == code;
    case Accept::kPositiveCompletion:
      return reply.code >= 250 && reply.code <= 259;
    case Accept::kAny:
      return true;
  }
  return false;
}

Result<Reply> SmtpClient::readWholeReply(const Deadline& deadline, std::string_view step, bool* answered) {
  ReplyParser parser;
  std::size_t received = 0;
  for (;;) {
    Result<std::string> line = readLine(deadline, step, received);
    if (!line) return std::move(line).takeError();
    if (received > kMaxReply) return tooLong(step, kMaxReply, "in all its lines");
    Result<bool> complete = parser.addLine(*line);
    if (!complete) {
      if (answered != nullptr) *answered = true;
      return std::move(complete).takeError();
    }
    if (*complete) break;
  }
  if (answered != nullptr) *answered = true;
  return parser.reply();
}

// A server that refuses may close at once, before it has read what was sent
// to it (552 within the data, 421 before a command): the write then breaks
// while the refusal waits to be read, and the refusal is what the user needs.
Error SmtpClient::failedWrite(Error failure, std::span<const Awaited> awaited) {
  if (closed_) return failure;
  const Deadline deadline{Clock::now() + kRepliesBeforeFailedWrite, "timed out"};
  for (const Awaited& each : awaited) {
    Result<Reply> reply = readWholeReply(deadline, "the reply to " + std::string(each.command), nullptr);
    if (!reply) break;
    if (refuses(*reply)) return replyError(*reply);
    if (!accepts(each.accept, each.code, *reply)) break;
  }
  return failure;
}

Status SmtpClient::sendLine(std::string_view line, std::chrono::milliseconds limit, std::string_view step) {
  if (closed_) return makeError("smtp: the connection is closed");
  // The AUTH line carries the credentials: its copy is wiped like theirs.
  SecretString bytes;
  bytes.append(line).append("\r\n");
  const std::string timeoutText = "timed out sending " + std::string(step);
  return stream_.writeAll(bytes.view(), deadlineAfter(limit, timeoutText));
}

Status SmtpClient::sendCommand(std::string_view line, const Awaited& awaited) {
  if (Status sent = sendLine(line, awaited.limit, awaited.command); !sent) {
    return failedWrite(std::move(sent).takeError(), {&awaited, 1});
  }
  return {};
}

Result<Reply> SmtpClient::command(std::string_view line, const Awaited& awaited, bool* answered) {
  if (Status sent = sendCommand(line, awaited); !sent) return std::move(sent).takeError();
  return awaitReply(awaited, answered);
}

Result<Reply> SmtpClient::awaitReply(const Awaited& awaited, bool* answered) {
  return readReply(awaited.code, awaited.accept, awaited.limit, "the reply to " + std::string(awaited.command),
                   answered);
}

std::string SmtpClient::rcptLine(std::string_view to) { return "RCPT TO:<" + std::string(to) + ">"; }

Status SmtpClient::open() {
  Result<Reply> greeting = readReply(220, Accept::kExact, limits_.greeting, "the server's greeting");
  if (!greeting) return fail(std::move(greeting).takeError());
  return {};
}

Status SmtpClient::ehlo(bool* answered) {
  Result<Reply> reply =
      command("EHLO " + std::string(kLocalName), {250, Accept::kExact, limits_.other, "EHLO"}, answered);
  if (!reply) return std::move(reply).takeError();
  // The reply text is kept as it is and searched when asked: a table of
  // strings could cost many times the bytes of a reply of many short lines.
  extensions_ = std::move(reply->text);
  return {};
}

Status SmtpClient::greet(bool heloFallback) {
  if (greeted_) return greeting_;
  greeted_ = true;
  bool answered = false;
  Status ehloDone = ehlo(&answered);
  if (ehloDone) return greeting_;
  extensions_.reset();
  // Only a reply refuses EHLO: a complete one with another code, or a
  // malformed first line. After a time-out, a broken connection or a reply
  // too long to keep, the rest of the EHLO reply may still come and would be
  // read as the reply to HELO, so the greeting ends here.
  if (!answered || !heloFallback) {
    greeting_ = fail(std::move(ehloDone).takeError());
    return greeting_;
  }
  Result<Reply> reply =
      command("HELO " + std::string(kLocalName), {250, Accept::kExact, limits_.other, "HELO"});
  if (!reply) greeting_ = fail(std::move(reply).takeError());
  return greeting_;
}

bool SmtpClient::hasExtension(std::string_view keyword) const {
  return extensions_ && listsExtension(*extensions_, keyword);
}

bool SmtpClient::offersAuthMechanism(std::string_view mechanism) const {
  return extensions_ && listsAuthMechanism(*extensions_, mechanism);
}

Status SmtpClient::startTls() {
  if (Status greeting = greet(); !greeting) return greeting;
  const Awaited awaited{220, Accept::kExact, limits_.other, "STARTTLS"};
  if (Status sent = sendCommand("STARTTLS", awaited); !sent) return fail(std::move(sent).takeError());
  // The TLS set-up overlaps the reply's round trip.
  stream_.prepareTls(serverName_);
  Result<Reply> reply = awaitReply(awaited);
  if (!reply) return fail(std::move(reply).takeError());
  // Whatever the server sent after its 220 arrived in plain text and must not
  // be read as if it had come over TLS (RFC 3207 section 5, injection).
  input_.clear();
  inputStart_ = 0;
  const std::string timeoutText = "timed out in the TLS handshake with " + serverNameInTexts(serverName_, "");
  if (Status handshake = stream_.startTls(TlsSettings{serverName_}, deadlineAfter(limits_.tlsHandshake, timeoutText));
      !handshake) {
    return fail(std::move(handshake).takeError());
  }
  if (Status again = ehlo(nullptr); !again) return fail(std::move(again).takeError());
  return {};
}

Status SmtpClient::authenticate(SaslMechanism& mechanism) {
  if (Status greeting = greet(); !greeting) return greeting;
  auto cancel = [this](Error failure) {
    (void)command("*", {501, Accept::kExact, limits_.other, "the AUTH cancellation"});
    (void)command("QUIT", awaitingQuit());
    return fail(std::move(failure));
  };

  Result<SaslStart> start = mechanism.start(SaslServer{serverName_, stream_.secure()});
  if (!start) {
    (void)command("QUIT", awaitingQuit());
    return fail(std::move(start).takeError());
  }
  SecretString line;
  line.append("AUTH ").append(start->mechanism);
  SecretString& initial = start->initialResponse;
  // An OAuth token can be several KiB. RFC 4954 section 4 allows the AUTH
  // line 12288 octets with its CR LF; beyond that the initial response must
  // wait for the server's empty challenge.
  const bool withheld =
      !initial.empty() && line.size() + 1 + base64Length(initial.size()) + 2 > kMaxAuthLine;
  if (!initial.empty() && !withheld) {
    line.append(" ");
    writeBase64(initial.view(), line.extend(base64Length(initial.size())));
    initial.wipe();
  }
  Result<Reply> reply = command(line.view(), awaitingAuth());
  line.wipe();
  for (bool first = true; reply; first = false) {
    if (reply->code == 235) return {};
    if (reply->code != 334) return cancel(makeError(replyError(*reply).message + mechanism.refusalNote()));
    std::optional<SecretString> bytes;
    if (first && withheld) {
      bytes = std::move(initial);
      initial.wipe();
    } else {
      Result<std::optional<SecretString>> answer = mechanism.next(reply->text);
      if (!answer) return cancel(std::move(answer).takeError());
      bytes = std::move(*answer);
    }
    SecretString response;
    if (bytes.has_value()) {
      if (!bytes->empty()) writeBase64(bytes->view(), response.extend(base64Length(bytes->size())));
      bytes->wipe();
    }
    reply = command(response.view(), awaitingAuth());
    response.wipe();
  }
  return fail(std::move(reply).takeError());
}

std::string SmtpClient::mailLine(std::string_view from) const {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (hasExtension("8BITMIME")) line += " BODY=8BITMIME";
  if (hasExtension("SMTPUTF8")) line += " SMTPUTF8";
  return line;
}

Status SmtpClient::mail(std::string_view from) {
  if (Status path = checkEnvelopePath(from); !path) return fail(std::move(path).takeError());
  if (Status greeting = greet(); !greeting) return greeting;
  Result<Reply> reply = command(mailLine(from), awaitingMail());
  if (!reply) return fail(std::move(reply).takeError());
  return {};
}

Status SmtpClient::rcpt(std::string_view to) {
  if (Status path = checkEnvelopePath(to); !path) return fail(std::move(path).takeError());
  Result<Reply> reply = command(rcptLine(to), awaitingRcpt());
  if (!reply) return fail(std::move(reply).takeError());
  return {};
}

Status SmtpClient::checkMessageSize(std::uint64_t size) {
  if (!extensions_) return {};
  const std::optional<std::uint64_t> limit = declaredSizeLimit(*extensions_);
  if (!limit || size <= *limit) return {};
  (void)command("QUIT", awaitingQuit());
  return fail(makeError("the message is " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(*limit) + " bytes the server accepts"));
}

Result<DataWriter> SmtpClient::data() {
  Result<Reply> reply = command("DATA", awaitingData());
  if (!reply) return fail(std::move(reply).takeError());
  return dataWriter();
}

DataWriter SmtpClient::dataWriter() { return DataWriter(*this, stream_.secure() ? kTlsBlockSize : kPlainBlockSize); }

Result<DataWriter> SmtpClient::openTransaction(std::string_view from, std::span<const std::string> recipients) {
  if (Status path = checkEnvelopePath(from); !path) return fail(std::move(path).takeError());
  if (Status greeting = greet(); !greeting) return std::move(greeting).takeError();
  if (pipelining()) return pipelinedTransaction(from, recipients);
  if (Status mailed = mail(from); !mailed) return std::move(mailed).takeError();
  for (const std::string& to : recipients) {
    if (Status accepted = rcpt(to); !accepted) return std::move(accepted).takeError();
  }
  return data();
}

Result<DataWriter> SmtpClient::pipelinedTransaction(std::string_view from, std::span<const std::string> recipients) {
  for (const std::string& to : recipients) {
    if (Status path = checkEnvelopePath(to); !path) return fail(std::move(path).takeError());
  }
  std::vector<std::string> lines;
  std::vector<Awaited> awaited;
  lines.reserve(recipients.size() + 2);
  awaited.reserve(recipients.size() + 2);
  lines.push_back(mailLine(from));
  awaited.push_back(awaitingMail());
  for (const std::string& to : recipients) {
    lines.push_back(rcptLine(to));
    awaited.push_back(awaitingRcpt());
  }
  lines.emplace_back("DATA");
  awaited.push_back(awaitingData());

  std::string group;
  for (std::size_t first = 0; first < lines.size();) {
    // As many commands as the window holds, and at least one.
    std::size_t end = first;
    group.clear();
    do {
      group.append(lines[end]).append("\r\n");
      ++end;
    } while (end < lines.size() && group.size() + lines[end].size() + 2 <= kPipelineWindow);
    const std::span<const Awaited> replies = std::span(awaited).subspan(first, end - first);
    const std::string timeoutText = "timed out sending " + std::string(replies.front().command);
    if (Status sent = stream_.writeAll(group, deadlineAfter(replies.front().limit, timeoutText)); !sent) {
      return fail(failedWrite(std::move(sent).takeError(), replies));
    }
    // The replies come in the order of the commands; the first that fails
    // ends the transaction. What the server answers to the commands after it
    // (a 354 to DATA included) is not read: closing the connection without
    // the terminating line leaves the server nothing to deliver.
    for (const Awaited& each : replies) {
      Result<Reply> reply = awaitReply(each);
      if (!reply) return fail(std::move(reply).takeError());
    }
    first = end;
  }
  return dataWriter();
}

Status SmtpClient::quit() {
  Result<Reply> reply = quitSent_ ? awaitReply(awaitingQuit()) : command("QUIT", awaitingQuit());
  if (!reply) return fail(std::move(reply).takeError());
  return close();
}

}  // namespace postwick
