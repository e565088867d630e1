// The client side of one SMTP dialogue (RFC 5321) over a Stream: replies,
// EHLO with HELO fallback, STARTTLS (RFC 3207), AUTH (RFC 4954) with the PLAIN
// mechanism (RFC 4616), LOGIN (draft-murchison-sasl-login), OAUTHBEARER (RFC
// 7628) or XOAUTH2, 8BITMIME and SMTPUTF8 on MAIL, SIZE (RFC 1870), PIPELINING
// (RFC 2920) for the envelope and QUIT, the DATA dot-encoder. Without
// PIPELINING commands and replies strictly alternate. The caller (the
// delivery) decides the order of the steps.
//
// A typical dialogue (the delivery checks each Status and returns its error):
//
//   SmtpLimits limits;
//   Result<ResolvedServer> server = resolveServer("mx.example:465");
//   Result<std::unique_ptr<Stream>> stream =
//       connectServer(*server, Connection::kTls, "mx.example", limits);
//   SmtpClient client(**stream, "mx.example", limits);
//   client.open();                       // greeting 220
//   client.greet();                      // EHLO localhost, HELO on failure
//   if (client.hasExtension("STARTTLS")) client.startTls();
//   PlainAuth plain({"", user, password, "mx.example"});
//   if (client.hasExtension("AUTH")) client.authenticate(plain);
//   std::vector<std::string> to = {"rcpt@example.net"};
//   Result<DataWriter> data =            // MAIL, each RCPT, DATA: pipelined
//       client.openTransaction("sender@example.org", to);  // where offered
//   data->write(piece); ...              // the wire form, in pieces of any size
//   data->close();                       // ".", reply 250 (and QUIT, pipelined)
//   client.quit();                       // QUIT 221, then the connection is closed
//
// Every operation that fails has already closed the connection (without QUIT,
// except after a refused or failed AUTH, which sends QUIT itself), so the
// caller only reports the error. The caller's own failures between steps end
// with client.close().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"
#include "secret.h"
#include "transport.h"

namespace postwick {

// Time limits after RFC 5321 section 4.5.3.2. An expired limit fails the step
// with a text that names it, e.g. "timed out waiting for the reply to RCPT".
struct SmtpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(60);       // each address tried
  std::chrono::milliseconds tlsHandshake = std::chrono::seconds(60);
  std::chrono::milliseconds greeting = std::chrono::minutes(5);
  std::chrono::milliseconds mail = std::chrono::minutes(5);
  std::chrono::milliseconds rcpt = std::chrono::minutes(5);
  std::chrono::milliseconds dataInitiation = std::chrono::minutes(2);
  std::chrono::milliseconds dataBlock = std::chrono::minutes(3);      // each buffered write of data
  std::chrono::milliseconds dataEnd = std::chrono::minutes(10);       // reply to the final "."
  std::chrono::milliseconds other = std::chrono::minutes(5);          // EHLO, HELO, STARTTLS, AUTH, QUIT
};

enum class Connection {
  kPlain,  // plain TCP; STARTTLS may switch it later
  kTls,    // TLS from the first byte
};

// Connects to `server` (resolved by resolveServer) and, for Connection::kTls,
// completes the TLS handshake with `serverName` before anything is read.
// `whileConnecting` runs once, while the first connection attempt is under
// way (see connectTcp), before `connected` and before anything is written or
// read (the run confines itself there); for Connection::kTls the TLS context
// is made after it, still while connecting. `connected` runs once the TCP
// connection stands, before the first byte is written or read on either path
// (the run confines itself further there). Failures are the connection
// layer's or the TLS layer's texts (see transport.h), a failure to connect
// before one to make the TLS context; nothing is left open on failure.
Result<std::unique_ptr<Stream>> connectServer(const ResolvedServer& server, Connection connection,
                                              std::string_view serverName,
                                              const SmtpLimits& limits = {},
                                              const std::function<void()>& connected = {},
                                              const std::function<void()>& whileConnecting = {});

// One reply: a code from 100 to 999 and the texts of its lines joined by LF.
struct Reply {
  int code = 0;
  std::string text;
};

// Assembles one reply from its lines (CR LF already removed). Fails on the
// first line with "short response: LINE" (fewer than 4 characters, or no space
// or "-" as the fourth) or "invalid response code: LINE" (not three digits
// from 100 to 999), the line in the form of text::escapeControls. A later line
// that is malformed or carries another code is added to the text whole and
// does not end the reply. The client bounds what it hands over (see
// SmtpClient); the parser keeps what it is given.
class ReplyParser {
 public:
  // Returns whether the reply is complete after `line`.
  Result<bool> addLine(std::string_view line);
  const Reply& reply() const { return reply_; }

 private:
  Reply reply_;
  bool started_ = false;
};

// Whether an EHLO reply text lists `keyword` exactly: the keywords are the
// lines after the first, each up to its first space, letter case kept.
bool listsExtension(std::string_view ehloText, std::string_view keyword);

// Whether an EHLO reply text names `mechanism` after an AUTH keyword (a line
// "AUTH PLAIN LOGIN"); mechanism names compare without regard to letter case.
bool listsAuthMechanism(std::string_view ehloText, std::string_view mechanism);

// The largest message that an EHLO reply text declares with "SIZE N" (RFC
// 1870), when N is a decimal number greater than 0. Nothing for no SIZE line,
// "SIZE" alone, "SIZE 0", a parameter that is not a number, or one too large
// for any message to exceed.
std::optional<std::uint64_t> declaredSizeLimit(std::string_view ehloText);

// What a SASL mechanism is told about the connection before it starts.
struct SaslServer {
  std::string_view name;  // the server name of the client
  bool tls = false;       // whether TLS is in force
};

struct SaslStart {
  std::string mechanism;         // "PLAIN", "LOGIN", "OAUTHBEARER", "XOAUTH2"
  SecretString initialResponse;  // raw bytes; the client base64-encodes them; empty: none sent
};

class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;
  // The mechanism name and initial response, or a refusal with its text.
  virtual Result<SaslStart> start(const SaslServer& server) = 0;
  // Answers a challenge, the text after "334 " as the server sent it (base64
  // by RFC 4954; a mechanism decodes it if it reads it): raw bytes to send,
  // which the client base64-encodes, nothing (an empty line), or a failure.
  virtual Result<std::optional<SecretString>> next(std::string_view challenge) = 0;
  // What the mechanism learnt from the challenges that explains a refusal:
  // appended to the reply error when the server ends the exchange with a
  // code other than 235. Empty by default.
  virtual std::string refusalNote() const { return {}; }
};

// The credentials of PLAIN, which LOGIN takes as well (without the
// authorisation identity).
struct PlainCredentials {
  std::string identity;  // authorisation identity, empty for us
  std::string user;
  SecretString password;
  std::string host;  // the credentials go only to a server known by this name
};

// SASL PLAIN. Refuses with "unencrypted connection" unless TLS is in force or
// the server name is exactly "localhost", "127.0.0.1" or "::1", then with
// "wrong host name" unless the server name equals the credentials' host.
// Answers every challenge with "unexpected server challenge", or with the
// base64 decoder's text when the challenge does not decode.
class PlainAuth final : public SaslMechanism {
 public:
  explicit PlainAuth(PlainCredentials credentials) : credentials_(std::move(credentials)) {}
  Result<SaslStart> start(const SaslServer& server) override;
  Result<std::optional<SecretString>> next(std::string_view challenge) override;

 private:
  PlainCredentials credentials_;
};

// SASL LOGIN, for servers that offer it and not PLAIN: "AUTH LOGIN" without an
// initial response, then the user name and the password, each answering one
// 334 challenge whose text is not read. Refuses as PlainAuth does; a third
// challenge fails with "unexpected server challenge". The password is wiped
// once it has been handed over.
class LoginAuth final : public SaslMechanism {
 public:
  explicit LoginAuth(PlainCredentials credentials) : credentials_(std::move(credentials)) {}
  Result<SaslStart> start(const SaslServer& server) override;
  Result<std::optional<SecretString>> next(std::string_view challenge) override;

 private:
  PlainCredentials credentials_;
  int answered_ = 0;  // challenges answered so far
};

// The credentials of the OAuth 2.0 mechanisms.
struct OAuthCredentials {
  std::string user;        // the login name (MAIL_USER, else SEND_MAIL)
  SecretString token;      // the access token
  std::string host;        // the token goes only to a server known by this name (as PlainCredentials::host)
  std::uint16_t port = 0;  // for OAUTHBEARER's "port=" pair; 0 leaves it out
};

// What both OAuth 2.0 mechanisms share besides their initial responses: the
// one challenge a server sends is its error, answered with the mechanism's
// dummy response, and the status it carries goes into the text of the
// refusal that follows.
class OAuthMechanism : public SaslMechanism {
 public:
  Result<std::optional<SecretString>> next(std::string_view challenge) final;
  std::string refusalNote() const final { return note_; }

 protected:
  explicit OAuthMechanism(OAuthCredentials credentials) : credentials_(std::move(credentials)) {}
  virtual SecretString dummyResponse() const = 0;

  OAuthCredentials credentials_;

 private:
  bool challenged_ = false;
  std::string note_;
};

// SASL OAUTHBEARER (RFC 7628) with the initial response
// "n,a=USER,^Ahost=HOST^Aport=PORT^Aauth=Bearer TOKEN^A^A" (^A the byte
// 0x01; "a=USER," left out for an empty user name, "port=PORT^A" for port
// 0). Refuses as PlainAuth does, and with "the user name holds a control
// character" or "the access token holds a control character" before anything
// is sent. The first challenge is the server's error (base64 JSON such as
// {"status":"invalid_token"}), answered with the dummy response 0x01; the
// final refusal that follows is the reply error with " (token status:
// STATUS)" appended, STATUS as the JSON has it, escaped like every server
// text. A second challenge fails with "unexpected server challenge", one that
// is not base64 with the decoder's text. The token is wiped once the initial
// response holds it.
class OAuthBearerAuth final : public OAuthMechanism {
 public:
  explicit OAuthBearerAuth(OAuthCredentials credentials) : OAuthMechanism(std::move(credentials)) {}
  Result<SaslStart> start(const SaslServer& server) override;

 private:
  SecretString dummyResponse() const override;
};

// SASL XOAUTH2 with the initial response "user=USER^Aauth=Bearer TOKEN^A^A".
// Refuses, answers its one error challenge (with an empty response), reports
// the final refusal and wipes the token as OAuthBearerAuth does.
class XOAuth2Auth final : public OAuthMechanism {
 public:
  explicit XOAuth2Auth(OAuthCredentials credentials) : OAuthMechanism(std::move(credentials)) {}
  Result<SaslStart> start(const SaslServer& server) override;

 private:
  SecretString dummyResponse() const override;
};

// The DATA encoder as a pure state machine: dot-stuffing at the start of every
// line, a lone LF written as CR LF, a CR followed by anything passed through
// unchanged. Feed the data in pieces of any size; finish() appends the line
// end the data lacks and the terminating line ".".
class DotEncoder {
 public:
  void encode(std::string_view piece, std::string& out);
  void finish(std::string& out);
  // At the start of the data or of a line, where whole CR LF lines that do
  // not begin with "." and hold no other CR or LF pass unchanged.
  bool atLineStart() const { return state_ == State::kDataStart || state_ == State::kLineStart; }
  // Such lines have passed without encode(): a line starts next.
  void passedLines() { state_ = State::kLineStart; }

 private:
  enum class State { kDataStart, kLineStart, kInLine, kAfterCr };
  State state_ = State::kDataStart;
};

class SmtpClient;

// The message data of one transaction, opened by SmtpClient::data(). Bytes go
// out in blocks whenever a block's worth is buffered: 65536 bytes on a plain
// connection, 16384 under TLS (the plaintext of one full TLS record, so each
// block is one record and the receiver opens a quarter as many). close()
// sends the rest together with the terminating line in one write and reads
// the reply (code 250); where the server offers PIPELINING, QUIT goes in the
// same write, and quit() then only reads its reply.
//
// A write that fails, mid-data or at the end, is reported by the server's
// refusal where one already waits (a server may answer 552 and close before
// it has read everything): its reply error, as at the end of the data.
class DataWriter {
 public:
  Status write(std::string_view piece);
  // Whole CR LF lines that never begin with "." and hold no other CR or LF
  // (base64 lines), which the encoder would pass unchanged: sent without its
  // pass, and straight from `lines` without a copy while no bytes wait in the
  // buffer. Anywhere but at a line start they go through write().
  Status writeLines(std::string_view lines);
  Status close();

 private:
  friend class SmtpClient;
  DataWriter(SmtpClient& client, std::size_t blockSize) : client_(&client), blockSize_(blockSize) {}
  // One full block, more data following; a failure closes the connection.
  Status sendBlock(std::string_view block);

  SmtpClient* client_;
  std::size_t blockSize_;
  DotEncoder encoder_;
  std::string buffer_;
};

// The test made of every envelope path before the command that carries it:
// fails with "smtp: A line must not contain CR or LF" when `path` holds either.
Status checkEnvelopePath(std::string_view path);

class SmtpClient {
 public:
  // `stream` must outlive the client; `serverName` is the host under which the
  // connection was made (for the TLS checks of STARTTLS and for the SASL
  // mechanism). TLS counts as in force when the stream is already secure.
  SmtpClient(Stream& stream, std::string serverName, const SmtpLimits& limits = {});
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Reads the server's greeting; code 220.
  Status open();

  // EHLO "localhost" (250; the extension table comes from its reply) or, when
  // EHLO is refused by a reply (another code, or a malformed first line) and
  // `heloFallback`, HELO "localhost" (250; no table). A time-out, a broken
  // connection, a reply too long or, without the fallback, the refusal ends
  // the greeting with that failure. Done once: later calls, and the steps
  // below, reuse the stored outcome.
  Status greet(bool heloFallback = true);

  // Whether the latest EHLO reply lists `keyword`, compared exactly (so
  // "auth" and "AUTH=PLAIN" are not "AUTH"). False after HELO or before greet().
  bool hasExtension(std::string_view keyword) const;

  // Whether the latest EHLO reply lists `mechanism` after its AUTH keyword.
  bool offersAuthMechanism(std::string_view mechanism) const;

  // Whether the server was greeted with EHLO and so has an extension table;
  // false after the HELO fallback (and before greet()).
  bool hasExtensionTable() const { return extensions_.has_value(); }

  // STARTTLS (220), the TLS handshake with the server name, then EHLO again
  // (250, no HELO fallback); the new extension table replaces the first.
  Status startTls();

  // AUTH with `mechanism`. An initial response that would make the AUTH line
  // longer than 12288 octets (RFC 4954 section 4) is left out of it and sent
  // as the answer to the server's first 334 instead. The initial response,
  // its base64 form and the command line are wiped once sent, and so is
  // every response. A refusal by the mechanism sends QUIT; a challenge the
  // mechanism cannot answer or a code other than 235 and 334 sends "*" and
  // QUIT. The failure text is the refusal, the mechanism's failure or the
  // reply error followed by the mechanism's refusalNote().
  Status authenticate(SaslMechanism& mechanism);

  // MAIL FROM:<from> (250) with " BODY=8BITMIME" and then " SMTPUTF8" when the
  // EHLO table offers them. Fails with "smtp: A line must not contain CR or LF"
  // when `from` holds either.
  Status mail(std::string_view from);

  // RCPT TO:<to>; any code from 250 to 259. The same CR/LF check as mail().
  Status rcpt(std::string_view to);

  // MAIL, a RCPT for each recipient in order and DATA, then a writer for the
  // message data. Where the EHLO table lists PIPELINING, every path is checked
  // for CR and LF before anything is sent, and the commands go in one write
  // (in groups of at most 4096 bytes, which RFC 2920 section 3.1 asks of a
  // client that writes before it reads); the replies are then read in order,
  // each with its step's time limit. Without PIPELINING: mail(), rcpt() and
  // data() in turn. Either way the first refused or missing reply ends the
  // transaction with the same failure and closes the connection without
  // QUIT; the message is never sent after a refusal, even where a pipelined
  // DATA was answered with 354.
  Result<DataWriter> openTransaction(std::string_view from, std::span<const std::string> recipients);

  // Refuses a message of `size` bytes (as RFC 1870 counts them) that is
  // larger than the limit the EHLO table declares (declaredSizeLimit): QUIT,
  // the connection closed, and the failure "the message is N bytes, more than
  // the M bytes the server accepts". Nothing without a table or a limit.
  Status checkMessageSize(std::uint64_t size);

  // DATA (354), then a writer for the message data.
  Result<DataWriter> data();

  // QUIT (221), then closes the connection; the closing's outcome is returned.
  // After a pipelined end of data, which sent QUIT already, only its reply is
  // read.
  Status quit();

  // Closes the connection without QUIT. Harmless when already closed.
  Status close();

  bool secure() const { return stream_.secure(); }

 private:
  friend class DataWriter;
  enum class Accept { kExact, kPositiveCompletion, kAny };

  // The reply a step waits for: the code or class it accepts, its time limit
  // and the command it answers ("MAIL").
  struct Awaited {
    int code;
    Accept accept;
    std::chrono::milliseconds limit;
    std::string_view command;
  };

  // Sends `line` with CR LF (one write) and reads the whole reply; a code the
  // step does not accept is the reply error "CODE TEXT", its text escaped by
  // text::escapeControls. A line longer than 64 KiB or a reply of more than
  // 1 MiB fails with "reply to STEP too long: ..." and is not kept. `answered`,
  // when given, is set once a whole reply or a malformed first line is read.
  // A failed write is reported as failedWrite() says.
  Result<Reply> command(std::string_view line, const Awaited& awaited, bool* answered = nullptr);
  // The two halves of command(): the sending, a failed write reported as
  // failedWrite() says, and the reading of the reply.
  Status sendCommand(std::string_view line, const Awaited& awaited);
  Result<Reply> awaitReply(const Awaited& awaited, bool* answered = nullptr);
  // What each command of the dialogue waits for, the same whether it is sent
  // alone or in a pipelined group.
  Awaited awaitingMail() const { return {250, Accept::kExact, limits_.mail, "MAIL"}; }
  Awaited awaitingRcpt() const { return {0, Accept::kPositiveCompletion, limits_.rcpt, "RCPT"}; }
  Awaited awaitingData() const { return {354, Accept::kExact, limits_.dataInitiation, "DATA"}; }
  Awaited awaitingDataEnd() const { return {250, Accept::kExact, limits_.dataEnd, "the end of data"}; }
  Awaited awaitingAuth() const { return {0, Accept::kAny, limits_.other, "AUTH"}; }
  Awaited awaitingQuit() const { return {221, Accept::kExact, limits_.other, "QUIT"}; }
  static std::string rcptLine(std::string_view to);
  Result<Reply> readReply(int code, Accept accept, std::chrono::milliseconds limit,
                          std::string_view step, bool* answered = nullptr);
  static bool accepts(Accept accept, int code, const Reply& reply);
  // One whole reply of any code, or the failure to read one.
  Result<Reply> readWholeReply(const Deadline& deadline, std::string_view step, bool* answered);
  // The failure of a write whose bytes `awaited` would have answered: the
  // first refusal (a code of 400 or more) among the replies that the server
  // had sent already, read in order for at most half a second, or else
  // `failure` itself. Does not close the connection.
  Error failedWrite(Error failure, std::span<const Awaited> awaited);
  Result<DataWriter> pipelinedTransaction(std::string_view from, std::span<const std::string> recipients);
  std::string mailLine(std::string_view from) const;
  bool pipelining() const { return hasExtension("PIPELINING"); }
  DataWriter dataWriter();
  // One line without its line end; `received` grows by the bytes it took.
  Result<std::string> readLine(const Deadline& deadline, std::string_view step, std::size_t& received);
  Status sendLine(std::string_view line, std::chrono::milliseconds limit, std::string_view step);
  Status ehlo(bool* answered);
  Error fail(Error error);  // closes the connection, ignoring the outcome

  Stream& stream_;
  std::string serverName_;
  SmtpLimits limits_;
  bool greeted_ = false;
  Status greeting_;
  std::optional<std::string> extensions_;  // the latest EHLO reply text
  bool closed_ = false;
  bool quitSent_ = false;  // with the terminating line, pipelined
  Status closing_;
  std::string input_;           // read buffer
  std::size_t inputStart_ = 0;  // first unread byte in input_
};

}  // namespace postwick
