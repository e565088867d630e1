/*
 * Drives sendEmail from start to finish against a peer that plays a written SMTP dialogue, and
 * checks splitServerAddress and prepareEnvelope directly. A test builds its script from small
 * string helpers, "C: " for what the client must send and "S: " for what the server answers, and
 * hands it to the fixture's deliver(). That wires fake lookup, connection, confinement and
 * printing hooks which record their calls in the fixture's vectors. Afterwards the test compares
 * the returned status, the recorded calls and the peer's state. Message rendering runs in a fixed
 * environment, so the script and the delivery produce the same bytes.
 */
#include "delivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "message.h"
#include "smtp.h"
#include "support/scripted_stream.h"

namespace postwick {
namespace {

using testing::ScriptedStream;

// Hands the delivery a stream that the test keeps, so that the script can be
// checked after the delivery has dropped its connection.
class BorrowedStream final : public Stream {
 public:
  // Keeps a reference and owns nothing, so destroying the wrapper leaves the wrapped stream
  // intact. The stream must outlive the wrapper; the fixture ensures this by holding the peer in
  // peer_ until the next deliver() call.
  explicit BorrowedStream(Stream& stream) : stream_(stream) {}
  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline& deadline) override {
    return stream_.readSome(data, size, deadline);
  }
  Status writeAll(std::string_view bytes, const Deadline& deadline) override {
    return stream_.writeAll(bytes, deadline);
  }
  // Forwarding the settings lets the peer note the name the certificate would be checked against,
  // which the STARTTLS tests read back through tlsServerName().
  Status startTls(const TlsSettings& settings, const Deadline& deadline) override {
    return stream_.startTls(settings, deadline);
  }
  bool secure() const override { return stream_.secure(); }
  // Must reach the wrapped stream: expectPlayedAndClosed() asks the peer, not this wrapper,
  // whether the delivery closed its connection.
  Status close() override { return stream_.close(); }

 private:
  Stream& stream_;
};

// Pins everything a rendering draws from its surroundings. The same message is rendered once in
// dataScript() for the script and again inside the delivery, and the two must agree byte for byte;
// a real clock or random source would make them differ. The object is static because the delivery
// environment stores its address.
const MessageEnvironment& fixedEnvironment() {
  static const MessageEnvironment environment{
      .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); },
      .processId = [] { return 4242L; },
      .hostName = [] { return std::string("host.example"); },
      .randomBytes =
          [](std::span<unsigned char> bytes) {
            // Fills whatever length is asked for with one repeated value, so text built from
            // random bytes does not depend on how often the source was called before.
            for (unsigned char& byte : bytes) byte = 0x5a;
            return Status();
          },
  };
  return environment;
}

// The message data as the client must send it: the fixed rendering, dot-stuffed
// and terminated, one script line per wire line.
std::string dataScript(MailMessage message) {
  // Renders a copy, as the parameter is taken by value, so the caller's message reaches the
  // delivery just as the test set it up.
  Result<std::string> rendered = renderMessage(message, fixedEnvironment());
  // An EXPECT because the ASSERT macros return without a value and so cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(rendered.ok());
  std::string encoded;
  DotEncoder encoder;
  encoder.encode(*rendered, encoded);
  // Has to follow encode(): it closes the data, and the splitting loop below needs the text to end
  // in a line feed.
  encoder.finish(encoded);
  std::string script;
  // Cuts after each line feed and keeps it in the piece. For "a\r\nb\r\n" the ends are 3 and 6,
  // and 6 equals the size, so the loop stops. The final line must have its line feed: find() would
  // otherwise return npos, and npos + 1 is 0.
  for (std::size_t start = 0; start < encoded.size();) {
    std::size_t end = encoded.find('\n', start) + 1;
    script += "C: " + encoded.substr(start, end - start);
    start = end;
  }
  return script;
}

// MAIL for the sample sender, RCPT for ann@example.net, DATA, the message and
// its acceptance; QUIT is left to the test.
std::string acceptedTransaction(const MailMessage& message) {
  // Fits only a message whose single recipient is ann, since one RCPT is scripted and the
  // rendering takes in the whole message; tests narrow Recipients before they call this. MAIL
  // carries no parameters, so the EHLO reply in front of it must not offer 8BITMIME.
  return "C: MAIL FROM:<sender@example.org>\r\nS: 250 ok\r\n"
         "C: RCPT TO:<ann@example.net>\r\nS: 250 ok\r\nC: DATA\r\nS: 354 go\r\n" + dataScript(message) +
         "S: 250 queued\r\n";
}

// The client's farewell with the server's reply, for deliveries that end in an orderly way. Tests
// of a refused command leave it out, because there the connection is closed without QUIT.
constexpr std::string_view kQuit = "C: QUIT\r\nS: 221 bye\r\n";

// The client line of AUTH PLAIN, without the server's verdict. The response is an empty
// authorization identity, NUL, user, NUL, password; "apikey" with "pw" makes 1 + 6 + 1 + 2 = 10
// bytes, which become 16 base64 characters.
std::string plainLine(std::string_view user, std::string_view password) {
  std::string response;
  // Appended as a single character, because a string literal holding a NUL would be taken as
  // ending there.
  response += '\0';
  response += user;
  response += '\0';
  response += password;
  return "C: AUTH PLAIN " + encodeBase64(response) + "\r\n";
}

// Two recipients in different notations, one bare and one with a display name set directly against
// the angle bracket. Tests that script just one RCPT replace the list with ann alone.
MailMessage sampleMessage() {
  MailMessage message;
  message.FromAddress = "Sender <sender@example.org>";
  message.Recipients = {"ann@example.net", "Bob<bob@example.com>"};
  message.Subject = "Status";
  // The middle line is a lone dot, which SMTP reads as the end of the message if it is sent as it
  // stands, so each delivery of this sample also exercises dot-stuffing. The missing final line
  // end matters to the size test, which counts the two bytes added for it.
  message.TextBody = "line one\n.\nline three";
  return message;
}

// What one connection attempt was asked for. The strings are copies, since the hook receives a
// view and a reference that need not live until the test looks at them.
struct ConnectCall {
  std::string address;
  Connection connection;
  std::string serverName;
};

// Holds the peer, the configuration and a log for each hook. A test may change config_, limits_ or
// the error texts, then calls deliver() and reads the logs. GoogleTest builds a new fixture for
// each test, so state carries over only between the rows of one table.
class DeliveryTest : public ::testing::Test {
 protected:
  // Forgets what an earlier row of a table delivered.
  void forgetEarlierRuns() {
    // Clears the logs but not config_, limits_, the error texts or the peer, so a table that
    // varies those sets them in each row. Tables with runs that resolve but never connect need
    // this call: after two failed lookups a third run would see three lookups and no connection,
    // and the count check in the confine hook would fail.
    calls_.clear();
    resolved_.clear();
    confinedAt_.clear();
    printed_.clear();
  }

  // Delivers `message` to `server` over a peer playing `script`.
  Status deliver(MailMessage& message, std::string_view server, std::string_view script,
                 bool tlsFromStart) {
    // Each run gets a new peer, made before the environment whose connect hook refers to it. It
    // stays in the fixture after sendEmail returns, which is what lets a test inspect it; the next
    // run replaces it.
    peer_ = std::make_unique<ScriptedStream>(script, tlsFromStart);
    DeliveryEnvironment environment{
        .resolve = [this](std::string_view address) -> Result<ResolvedServer> {
          // Logged before the failure is considered, so a lookup that fails still counts as one
          // that was made.
          resolved_.emplace_back(address);
          if (!resolveError_.empty()) return makeError(resolveError_);
          // The second member stays empty because the connect hook below uses nothing but the
          // address text, which it logs and never dials.
          return ResolvedServer{std::string(address), {}};
        },
        .connect = [this](const ResolvedServer& server, Connection connection, std::string_view serverName,
                          const SmtpLimits&, const std::function<void()>& whileConnecting)
            -> Result<std::unique_ptr<Stream>> {
          whileConnecting();  // as the first attempt is under way, before it is counted as made
          // Logged after the callback, so that a confine call made during it still sees the number
          // of earlier connections, 0 on a first run. Logged before the error check, so that a
          // refused connection counts as one attempt.
          calls_.push_back({server.address, connection, std::string(serverName)});
          if (!connectError_.empty()) return makeError(connectError_);
          // The delivery receives and destroys the wrapper, while peer_ keeps the script, the
          // bytes received and the closed flag.
          return std::unique_ptr<Stream>(std::make_unique<BorrowedStream>(*peer_));
        },
        .limits = limits_,
        .printLine = [this](std::string_view line) { printed_.emplace_back(line); },
        .message = &fixedEnvironment(),
        .confine = [this](const ResolvedServer& server, Connection) {
          // Each run that gets this far adds one lookup before this point and one connection after
          // it. The equation therefore also holds in tables that do not clear the logs: on a
          // second run it reads 2 == 1 + 1.
          EXPECT_EQ(resolved_.size(), calls_.size() + 1) << "resolved once, before confining";
          EXPECT_EQ(server.address, resolved_.back());
          // Stores a position in the sequence and not just a count of calls: a single 0 says that
          // confinement happened once and that no connection had been recorded by then.
          confinedAt_.push_back(calls_.size());
        },
    };
    // Assigned only when a test supplies one, since assigning the empty function would overwrite
    // the environment's own default.
    if (runKeyCommand_) environment.runKeyCommand = runKeyCommand_;
    // A copy for this run, as sendEmail takes the configuration by move. Moving config_ itself
    // would leave the next row of a table with an emptied one.
    Config config = config_;
    config.SMTPServer = std::string(server);
    return sendEmail(message, std::move(config), environment);
  }

  void expectPlayedAndClosed() {
    // Needs an earlier deliver(), because peer_ is null until then, and that run must have
    // connected, because a peer never handed out cannot have been closed. A script not played to
    // its end means the client stopped early or sent something else; the bytes it did send are
    // printed to show where.
    EXPECT_TRUE(peer_->finished()) << "client sent:\n" << peer_->received();
    EXPECT_TRUE(peer_->closed());
  }

  // Owned here and lent to the delivery through BorrowedStream.
  std::unique_ptr<ScriptedStream> peer_;
  std::vector<ConnectCall> calls_;
  std::vector<std::string> resolved_;    // the addresses resolved
  std::vector<std::size_t> confinedAt_;  // the number of connections made by then
  std::vector<std::string> printed_;
  // The text with which the next lookup fails; while empty, lookups succeed. connectError_ does
  // the same for connecting.
  std::string resolveError_;
  std::string connectError_;
  // Passed to each run as it stands. The defaults apply except in the silent-server test, which
  // shortens them.
  SmtpLimits limits_;
  // The configuration of every run; SMTP_SERVER is deliver()'s.
  Config config_{.SenderEmail = "Sender <sender@example.org>", .EmailPassword = SecretString("pw"), .HasMailKey = true};
  std::function<Result<SecretString>(std::string_view)> runKeyCommand_;  // empty: the real one
};

constexpr std::string_view kGreeting = "S: 220 mx.example ESMTP\r\n";
// Only the client's half, because the reply is what most tests vary. It is used again after
// STARTTLS, where the client must greet a second time since the first reply no longer counts.
constexpr std::string_view kEhlo = "C: EHLO localhost\r\n";

// The host and the port, or the failure; an IP address in brackets is taken
// whole, anything else is cut at its first colon. What is accepted is what
// connecting uses: the resolver reads "*" as no port.
TEST(SplitServerAddressTest, CutsAtTheFirstColonOrAfterAnAddressInBrackets) {
  // These four pieces are joined to the quoted server value to form the expected failure texts, so
  // the rows differ only in the value and in the address it reads as.
  constexpr std::string_view kRange = ": the port must be a number from 1 to 65535";
  constexpr std::string_view kForm = " is not of the form host:port";
  constexpr std::string_view kShorthand = ": the host reads as the IP address ";
  constexpr std::string_view kFourNumbers = "; write an IPv4 address as four numbers from 0 to 255 without leading zeros";
  // Rows for the port pin when the text is passed on untouched and when it is refused. "mx:+465"
  // and "mx: 465" keep their sign or blank, while "mx:+70000" is out of range. 74001 would become
  // 8465 if cut to 16 bits, and 18446744073709551617 is 2^64 + 1, which would wrap to 1 in 64-bit
  // arithmetic; both must be refused, not wrapped.
  struct Row {
    // Brackets count only around an IP address followed directly by a colon. In "[::1]x:25" they
    // do not, so the cut falls at the first colon: host "[", port ":1]x:25". Likewise "::1:465"
    // without brackets gives an empty host and the port ":1:465".
    std::string_view server;
    // One string for three outcomes keeps the table flat; the bar separates host and port, so a
    // blank or an extra colon shows on the side where it ended up. In a failure text the server
    // value is quoted with its control characters escaped, so a tab appears as a backslash and a
    // t.
    std::string want;  // "host|port", "host|port|literal" or the failure text
  } rows[] = {
      {"mx.example:25", "mx.example|25"},
      {"mx:465:x", "mx|465:x"},
      {":25", "|25"},
      {"*:4465", "*|4465"},
      {"[::1]:465", "::1|465|literal"},
      {"[::1]:25", "::1|25|literal"},
      {"[2001:db8::7]:587", "2001:db8::7|587|literal"},
      {"[127.0.0.1]:465", "127.0.0.1|465|literal"},
      {"127.0.0.1:465", "127.0.0.1|465|literal"},
      {"[fe80::25%lo]:25", "fe80::25%lo|25|literal"},
      {"[localhost]:25", "[localhost]|25"},
      {"[::1]x:25", "[|:1]x:25"},
      {"[::1%lo]:25", "[|:1%lo]:25"},
      {"::1:465", "|:1:465"},
      {"mx:1", "mx|1"},
      {"mx:65535", "mx|65535"},
      {"mx:000465", "mx|000465"},
      {"mx:smtps", "mx|smtps"},
      {"mx:+465", "mx|+465"},
      {"mx: 465", "mx| 465"},
      {"mx:465 ", "mx|465 "},
      {"mx:-", "mx|-"},
      {"mx:-1", "SMTP_SERVER \"mx:-1\"" + std::string(kRange)},
      {"mx:-0", "SMTP_SERVER \"mx:-0\"" + std::string(kRange)},
      {"mx:+70000", "SMTP_SERVER \"mx:+70000\"" + std::string(kRange)},
      {"mx:\t99999", "SMTP_SERVER \"mx:\\t99999\"" + std::string(kRange)},
      {"mx:0", "SMTP_SERVER \"mx:0\"" + std::string(kRange)},
      {"mx:00", "SMTP_SERVER \"mx:00\"" + std::string(kRange)},
      {"mx:65536", "SMTP_SERVER \"mx:65536\"" + std::string(kRange)},
      {"mx:74001", "SMTP_SERVER \"mx:74001\"" + std::string(kRange)},
      {"mx:99999", "SMTP_SERVER \"mx:99999\"" + std::string(kRange)},
      {"mx:18446744073709551617", "SMTP_SERVER \"mx:18446744073709551617\"" + std::string(kRange)},
      {"mx:", "SMTP_SERVER \"mx:\"" + std::string(kRange)},
      {":", "SMTP_SERVER \":\"" + std::string(kRange)},
      {"[::1]:", "SMTP_SERVER \"[::1]:\"" + std::string(kRange)},
      {"[::1]:0", "SMTP_SERVER \"[::1]:0\"" + std::string(kRange)},
      {"127.0.0.1:*", "SMTP_SERVER \"127.0.0.1:*\"" + std::string(kRange)},
      {"[fe80::25%lo]:74001", "SMTP_SERVER \"[fe80::25%lo]:74001\"" + std::string(kRange)},
      {"[::1]", "SMTP_SERVER \"[::1]\"" + std::string(kForm)},
      {"[fe80::25%lo]", "SMTP_SERVER \"[fe80::25%lo]\"" + std::string(kForm)},
      {"[127.0.0.1]", "SMTP_SERVER \"[127.0.0.1]\"" + std::string(kForm)},
      // Forms the resolver reads as an IPv4 address, and inet_pton does not.
      {"127.1:25", "SMTP_SERVER \"127.1:25\"" + std::string(kShorthand) + "127.0.0.1" + std::string(kFourNumbers)},
      {"010.0.0.1:465", "SMTP_SERVER \"010.0.0.1:465\"" + std::string(kShorthand) + "8.0.0.1" + std::string(kFourNumbers)},
      {"0:25", "SMTP_SERVER \"0:25\"" + std::string(kShorthand) + "0.0.0.0" + std::string(kFourNumbers)},
      {"0x7f.1:25", "SMTP_SERVER \"0x7f.1:25\"" + std::string(kShorthand) + "127.0.0.1" + std::string(kFourNumbers)},
      {"2130706433:25", "SMTP_SERVER \"2130706433:25\"" + std::string(kShorthand) + "127.0.0.1" + std::string(kFourNumbers)},
      {"1.2.3.4 :25", "1.2.3.4 |25"},
      {"1.2.3.4.:25", "1.2.3.4.|25"},
      {"[127.1]:25", "[127.1]|25"},
  };
  // The shorthand rows cover the old numeric notations: 010 is octal for 8, 0x7f.1 fills the
  // missing middle numbers with zeros, and 2130706433 is 127 * 2^24 + 1, hence 127.0.0.1. A
  // trailing blank or dot, as in "1.2.3.4.:25", makes the host an ordinary name again.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    Result<ServerAddress> split = splitServerAddress(row.server);
    // Folds the result into the row's notation, so that one comparison covers success and failure
    // and error() is read only when there is no value.
    EXPECT_EQ(split ? split->host + "|" + split->port + (split->literal ? "|literal" : "") : split.error().message,
              row.want);
  }
}

TEST(SplitServerAddressTest, WithoutColonNamesTheExpectedForm) {
  EXPECT_EQ(splitServerAddress("mx.example").error().message,
            "SMTP_SERVER \"mx.example\" is not of the form host:port");
  // A blank is a value without a colon, so it is quoted as given and not reported as missing.
  EXPECT_EQ(splitServerAddress(" ").error().message, "SMTP_SERVER \" \" is not of the form host:port");
  EXPECT_EQ(splitServerAddress("").error().message, "SMTP_SERVER is missing or empty");
}

// When several things are wrong the user sees one message, and these rows fix which: the
// recipients' syntax is checked first, then whether a sender and at least one recipient exist, and
// the sender's syntax last.
TEST(PrepareEnvelopeTest, FailuresComeInTheirOrder) {
  constexpr std::string_view kEmpty = "Must specify at least one From address and one To address";
  struct Row {
    const char* label;
    std::string from;
    std::vector<std::string> recipients;
    std::string_view want;
  };
  // The rows with "before" in their label hold two faults each and expect the text of the earlier
  // check. With one fault per row, swapping two checks would go unnoticed.
  const Row rows[] = {
      {"a bad recipient before the empty sender", "", {"nobody"}, "mail: missing '@' or angle-addr"},
      {"the first bad recipient", "s@example.org", {"a@example.net", "nobody", "@x"},
       "mail: missing '@' or angle-addr"},
      {"empty sender", "", {"a@example.net"}, "SEND_MAIL is missing or empty"},
      {"no recipients", "s@example.org", {}, kEmpty},
      {"no recipients before a bad sender", "nobody", {}, kEmpty},
      {"bad sender", "nobody", {"a@example.net"}, "mail: missing '@' or angle-addr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailMessage message;
    message.FromAddress = row.from;
    message.Recipients = row.recipients;
    Result<Envelope> envelope = prepareEnvelope(message);
    // Stops here on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(envelope.ok());
    EXPECT_EQ(envelope.error().message, row.want);
  }
}

TEST(PrepareEnvelopeTest, PathsAreBareQuotedWhereNeededInOrderWithDuplicates) {
  MailMessage message;
  // The local part holds a space, so it must stay quoted in the path, while the display name and
  // the angle brackets are dropped.
  message.FromAddress = "Jo <\"john doe\"@example.org>";
  // The same mailbox appears twice in different notations and must come out twice: the list is
  // neither sorted nor reduced. "a..b" keeps its quotes because two dots in a row are not allowed
  // in an unquoted local part.
  message.Recipients = {"Bob<bob@example.com>", "\"a..b\"@example.net", "bob@example.com"};
  Result<Envelope> envelope = prepareEnvelope(message);
  ASSERT_TRUE(envelope.ok()) << envelope.error().message;
  EXPECT_EQ(envelope->sender, "\"john doe\"@example.org");
  EXPECT_EQ(envelope->recipients,
            (std::vector<std::string>{"bob@example.com", "\"a..b\"@example.net", "bob@example.com"}));
}

TEST_F(DeliveryTest, TlsPathAnnouncesItselfAndAuthenticatesWhenOffered) {
  MailMessage message = sampleMessage();
  // One reply exercises three choices: PLAIN is taken although LOGIN is listed too, 8BITMIME adds
  // BODY=8BITMIME to MAIL, and the 251 for bob counts as acceptance just like a 250. The login
  // name is the whole configured sender with its display name, because no MailUser is set, whereas
  // MAIL carries the bare address.
  std::string script = std::string(kGreeting) + std::string(kEhlo) +
                       "S: 250-mx.example\r\nS: 250-AUTH PLAIN LOGIN\r\nS: 250 8BITMIME\r\n" +
                       plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n" +
                       "C: MAIL FROM:<sender@example.org> BODY=8BITMIME\r\nS: 250 ok\r\n"
                       "C: RCPT TO:<ann@example.net>\r\nS: 250 ok\r\n"
                       "C: RCPT TO:<bob@example.com>\r\nS: 251 forwarded\r\n"
                       "C: DATA\r\nS: 354 go\r\n" +
                       dataScript(message) + "S: 250 queued\r\nC: QUIT\r\nS: 221 bye\r\n";

  Status sent = deliver(message, "mx.example:465", script, true);

  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(printed_, std::vector<std::string>{"SSL mode"});
  ASSERT_EQ(calls_.size(), 1u);
  // The lookup and the connection get the full host:port text, while the server name checked below
  // is the host alone.
  EXPECT_EQ(calls_[0].address, "mx.example:465");
  EXPECT_EQ(calls_[0].connection, Connection::kTls);
  EXPECT_EQ(calls_[0].serverName, "mx.example");
  EXPECT_EQ(confinedAt_, std::vector<std::size_t>{0}) << "confined once, before connecting";
  expectPlayedAndClosed();
}

TEST_F(DeliveryTest, TlsPathWithoutAuthSendsTheMailUnauthenticated) {
  MailMessage message = sampleMessage();
  message.Recipients = {"ann@example.net"};
  // Neither AUTH nor a failure is expected after this reply: on the TLS path a missing offer just
  // means that no credentials are sent. Port 25 treats the same gap as an error.
  std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 250 mx.example\r\n" +
                       acceptedTransaction(message) + std::string(kQuit);

  // "025" is the number 25 but not the text "25", so the run takes the TLS path, and the peer has
  // to be in TLS from the start.
  Status sent = deliver(message, "mx.example:025", script, true);

  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(calls_.at(0).connection, Connection::kTls) << "the port is compared as text";
  expectPlayedAndClosed();
}

TEST_F(DeliveryTest, Port25StartsTlsAndDecidesAuthOnTheSecondEhlo) {
  MailMessage message = sampleMessage();
  message.Recipients = {"ann@example.net"};
  // The first reply lists STARTTLS and no AUTH, the second lists AUTH. A client that kept the
  // first table would fail for want of AUTH, so reaching MAIL shows that the second one was used.
  // The "TLS" line marks where the handshake takes place.
  std::string script = std::string(kGreeting) + std::string(kEhlo) +
                       "S: 250-mx.example\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" +
                       std::string(kEhlo) + "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n" +
                       plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n" +
                       acceptedTransaction(message) + std::string(kQuit);

  Status sent = deliver(message, "localhost:25", script, false);

  ASSERT_TRUE(sent.ok()) << sent.error().message;
  // "SSL mode" announces a connection that begins in TLS; one that is upgraded later prints
  // nothing.
  EXPECT_TRUE(printed_.empty());
  EXPECT_EQ(calls_.at(0).connection, Connection::kPlain);
  EXPECT_EQ(peer_->tlsServerName(), "localhost");
  EXPECT_EQ(confinedAt_, std::vector<std::size_t>{0}) << "confined once, before connecting";
  expectPlayedAndClosed();
}

TEST_F(DeliveryTest, Port25RequiresAuthInTheEhloTable) {
  MailMessage message = sampleMessage();
  // AUTH offered only in a form that does not count, and no QUIT follows.
  std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 250-mx.example\r\nS: 250 AUTH=PLAIN\r\n";

  Status sent = deliver(message, "localhost:25", script, false);

  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "smtp: server doesn't support AUTH");
  expectPlayedAndClosed();
}

TEST_F(DeliveryTest, Port25AfterHeloSkipsAuthAndMailParameters) {
  MailMessage message = sampleMessage();
  message.Recipients = {"ann@example.net"};
  // A HELO reply carries no list of extensions, so there is nothing to demand AUTH from: the mail
  // goes to a remote server in plain text without credentials and without the failure that an EHLO
  // reply lacking AUTH would bring.
  std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 502 no EHLO here\r\n" +
                       "C: HELO localhost\r\nS: 250 mx.example\r\n" +
                       acceptedTransaction(message) + std::string(kQuit);

  Status sent = deliver(message, "mx.example:25", script, false);

  ASSERT_TRUE(sent.ok()) << sent.error().message;
  expectPlayedAndClosed();
}

TEST_F(DeliveryTest, AcceptedMessageIsDeliveredWhateverQuitGets) {
  // The second value leaves the script ending right after QUIT, so the client finds the connection
  // at its end instead of a reply. The server took responsibility with its 250 after the data, and
  // reporting a failure now would invite sending the mail twice.
  for (std::string_view afterQuit : {"S: 554 not now\r\n", ""}) {
    SCOPED_TRACE(afterQuit.empty() ? "connection closed" : "QUIT refused");
    MailMessage message = sampleMessage();
    message.Recipients = {"ann@example.net"};
    std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 250 mx.example\r\n" +
                         acceptedTransaction(message) + "C: QUIT\r\n" + std::string(afterQuit);

    Status sent = deliver(message, "mx.example:465", script, true);

    EXPECT_TRUE(sent.ok()) << sent.error().message;
    expectPlayedAndClosed();
  }
}

TEST_F(DeliveryTest, RefusedEndOfDataIsAFailure) {
  MailMessage message = sampleMessage();
  message.Recipients = {"ann@example.net"};
  // Every command succeeds up to the final dot. Having written the whole message is not enough;
  // the reply to the end of data decides.
  std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 250 mx.example\r\n" +
                       "C: MAIL FROM:<sender@example.org>\r\nS: 250 ok\r\n"
                       "C: RCPT TO:<ann@example.net>\r\nS: 250 ok\r\nC: DATA\r\nS: 354 go\r\n" +
                       dataScript(message) + "S: 451-try again\r\nS: 451 later\r\n";

  Status sent = deliver(message, "mx.example:465", script, true);

  ASSERT_FALSE(sent.ok());
  // A reply of several lines is reported with its code once and the line texts joined by line
  // feeds. No QUIT is scripted after the refusal.
  EXPECT_EQ(sent.error().message, "451 try again\nlater");
  expectPlayedAndClosed();
}

TEST_F(DeliveryTest, RefusedRecipientStopsBeforeTheNextOne) {
  MailMessage message = sampleMessage();
  message.Recipients = {"ann@example.net", "bad@example.net", "never@example.net"};
  std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 250 mx.example\r\n" +
                       "C: MAIL FROM:<sender@example.org>\r\nS: 250 ok\r\n"
                       "C: RCPT TO:<ann@example.net>\r\nS: 250 ok\r\n"
                       "C: RCPT TO:<bad@example.net>\r\nS: 550 no such user\r\n";

  Status sent = deliver(message, "mx.example:587", script, true);

  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "550 no such user");
  expectPlayedAndClosed();
}

// A limit that the EHLO which counts declares (RFC 1870) and the message
// exceeds ends the delivery before AUTH and MAIL, with QUIT and nothing else;
// no limit, "SIZE" alone, "SIZE 0" or a parameter that is no number changes
// nothing, and the MAIL line stays as it is.
TEST_F(DeliveryTest, DeclaredSizeLimitRefusesALargerMessageBeforeAuth) {
  // One recipient, to fit acceptedTransaction(). All sizes below are derived from this message, so
  // it must not change between here and the loop.
  MailMessage sample = sampleMessage();
  sample.Recipients = {"ann@example.net"};
  // The text ends without a line end, which the DATA phase adds and which the
  // message's size counts.
  const std::string rendered = *renderMessage(sample, fixedEnvironment());
  ASSERT_FALSE(rendered.ends_with("\r\n"));
  // Measured on the rendering before dot-stuffing, plus two bytes for the final CRLF. Dots added
  // for transport therefore do not count against the limit.
  const std::uint64_t size = rendered.size() + 2;
  // The tightest limit that must refuse. Together with the rows for the exact size and one byte
  // more it pins the comparison: a message as large as the limit still goes out.
  const std::string below = std::to_string(size - 1);
  const std::string refusal = "the message is " + std::to_string(size) + " bytes, more than the " + below +
                              " bytes the server accepts";
  const std::string auth = plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n";
  struct Row {
    const char* label;
    std::string server;
    std::string ehlo;  // everything from the first EHLO reply to the one that counts
    std::string want;
  };
  // The malformed rows use values that would refuse the mail if misread: "1k" or "-1" read as 1,
  // or "size 1" matched without regard to case, would leave a limit of one byte. Each expects
  // "ok", so an unreadable limit is treated as none.
  const Row rows[] = {
      {"no SIZE", "mx.example:465", "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"SIZE alone", "mx.example:465", "S: 250-mx.example\r\nS: 250-SIZE\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"SIZE 0: no limit", "mx.example:465", "S: 250-mx.example\r\nS: 250-SIZE 0\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"limit below", "mx.example:465", "S: 250-mx.example\r\nS: 250-SIZE " + below + "\r\nS: 250 AUTH PLAIN\r\n",
       refusal},
      {"limit below, a blank after it", "mx.example:465",
       "S: 250-mx.example\r\nS: 250-SIZE " + below + " \r\nS: 250 AUTH PLAIN\r\n", refusal},
      {"limit equal", "mx.example:465",
       "S: 250-mx.example\r\nS: 250-SIZE " + std::to_string(size) + "\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"limit above", "mx.example:465",
       "S: 250-mx.example\r\nS: 250-SIZE " + std::to_string(size + 1) + "\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"malformed number", "mx.example:465", "S: 250-mx.example\r\nS: 250-SIZE 1k\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"negative number", "mx.example:465", "S: 250-mx.example\r\nS: 250-SIZE -1\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"number beyond 64 bits", "mx.example:465",
       "S: 250-mx.example\r\nS: 250-SIZE 99999999999999999999999\r\nS: 250 AUTH PLAIN\r\n", "ok"},
      {"keyword in lower case", "mx.example:465", "S: 250-mx.example\r\nS: 250-size 1\r\nS: 250 AUTH PLAIN\r\n",
       "ok"},
      {"port 25: the second EHLO's limit", "mx.example:25",
       "S: 250-mx.example\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" + std::string(kEhlo) +
           "S: 250-mx.example\r\nS: 250-SIZE " + below + "\r\nS: 250 AUTH PLAIN\r\n",
       refusal},
      {"port 25: the first EHLO's limit does not count", "mx.example:25",
       "S: 250-mx.example\r\nS: 250-SIZE 1\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" +
           std::string(kEhlo) + "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n",
       "ok"},
      {"port 25 without STARTTLS, local server", "localhost:25",
       "S: 250-mx.example\r\nS: 250-SIZE " + below + "\r\nS: 250 AUTH PLAIN\r\n", refusal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailMessage message = sample;
    // These rows leave the TLS mode at its default, where port 25 begins in plain text and the
    // other ports used here begin in TLS; the peer must start in the same state.
    const bool tls = !row.server.ends_with(":25");
    // A refused row allows QUIT and nothing more, so the script itself shows that neither the
    // password nor MAIL went out before the size was checked.
    const std::string rest = row.want == "ok" ? auth + acceptedTransaction(message) + std::string(kQuit)
                                              : std::string(kQuit);

    Status sent = deliver(message, row.server, std::string(kGreeting) + std::string(kEhlo) + row.ehlo + rest, tls);

    EXPECT_EQ(row.want, sent.ok() ? "ok" : sent.error().message);
    expectPlayedAndClosed();
  }
}

TEST_F(DeliveryTest, NothingConnectsWhenTheEnvelopeOrAddressIsBad) {
  // The printed column fixes an order as well: a bad address is reported before "SSL mode"
  // appears, a bad envelope only after it.
  struct Row {
    const char* label;
    std::string server;
    std::vector<std::string> recipients;
    std::string_view want;
    std::vector<std::string> printed;
  };
  const Row rows[] = {
      {"bad recipient, TLS path", "mx.example:465", {"nobody"}, "mail: missing '@' or angle-addr", {"SSL mode"}},
      {"bad recipient, port 25", "mx.example:25", {"nobody"}, "mail: missing '@' or angle-addr", {}},
      {"no recipients", "mx.example:465", {}, "Must specify at least one From address and one To address",
       {"SSL mode"}},
      {"no port", "mx.example", {"a@example.net"}, "SMTP_SERVER \"mx.example\" is not of the form host:port", {}},
      {"port out of range", "mx.example:74001", {"a@example.net"},
       "SMTP_SERVER \"mx.example:74001\": the port must be a number from 1 to 65535", {}},
      {"empty port", "[::1]:", {"a@example.net"}, "SMTP_SERVER \"[::1]:\": the port must be a number from 1 to 65535",
       {}},
      {"\"*\" for the port", "127.0.0.1:*", {"a@example.net"},
       "SMTP_SERVER \"127.0.0.1:*\": the port must be a number from 1 to 65535", {}},
      {"link-local address, port out of range", "[fe80::25%lo]:74001", {"a@example.net"},
       "SMTP_SERVER \"[fe80::25%lo]:74001\": the port must be a number from 1 to 65535", {}},
      {"IPv6 address without a port", "[::1]", {"a@example.net"}, "SMTP_SERVER \"[::1]\" is not of the form host:port",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Needed because the checks below ask for empty logs and for exactly this row's printed lines.
    forgetEarlierRuns();
    MailMessage message = sampleMessage();
    message.Recipients = row.recipients;

    // The empty script is never played, as no row gets as far as a connection; for the same reason
    // the peer is not asked whether it was closed.
    Status sent = deliver(message, row.server, "", true);

    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, row.want);
    EXPECT_TRUE(resolved_.empty()) << "a lookup failure must not come before these";
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(confinedAt_.empty()) << "a run that never connects is not confined";
    EXPECT_EQ(printed_, row.printed);
  }
}

// The client's side of AUTH LOGIN with the server's two prompts. User and password go out as
// separate lines, each encoded on its own and without the NUL separators of PLAIN. It stops before
// the verdict, so that a row can add a 235 or a refusal.
std::string loginLines(std::string_view user, std::string_view password) {
  return "C: AUTH LOGIN\r\nS: 334 VXNlcm5hbWU6\r\nC: " + encodeBase64(user) + "\r\nS: 334 UGFzc3dvcmQ6\r\nC: " +
         encodeBase64(password) + "\r\n";
}

// LOGIN where the EHLO reply that decides lists LOGIN and not PLAIN; PLAIN
// for every other AUTH line, on both paths; the same refusal without TLS.
TEST_F(DeliveryTest, MechanismFollowsTheAuthLine) {
  // Both exchanges include the server's acceptance, so a row names the expected mechanism simply
  // by which of the two it uses.
  const std::string plain = plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n";
  const std::string login = loginLines("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n";
  // The first EHLO reply lists both mechanisms on purpose. The row whose second reply lists LOGIN
  // alone could not expect LOGIN if the first one still had a say.
  const std::string startTls = "S: 250-mx.example\r\nS: 250-AUTH PLAIN LOGIN\r\nS: 250 STARTTLS\r\n"
                               "C: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" + std::string(kEhlo);
  // PLAIN is the fallback as well as the preference: it is tried for CRAM-MD5 alone and for an
  // AUTH line that names nothing. LOGIN needs to be listed with PLAIN absent, and a token
  // mechanism beside it makes no difference. When LOGIN is refused, the client sends "*" and then
  // QUIT, and the first refusal is the one reported.
  struct Row {
    const char* label;
    std::string server;
    bool tlsFromStart;
    std::string afterEhlo;  // the EHLO reply that decides, with what comes before it
    std::string auth;       // the AUTH exchange, or what ends the delivery
    std::string want;
  } rows[] = {
      {"TLS, PLAIN", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n", plain, "ok"},
      {"TLS, LOGIN", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n", login, "ok"},
      {"TLS, LOGIN and tokens", "mx.example:465", true,
       "S: 250-mx.example\r\nS: 250 AUTH LOGIN XOAUTH2\r\n", login, "ok"},
      {"TLS, both", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH LOGIN PLAIN\r\n", plain, "ok"},
      {"TLS, neither", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH CRAM-MD5\r\n", plain, "ok"},
      {"TLS, no mechanism named", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH\r\n", plain, "ok"},
      {"STARTTLS, the second EHLO lists LOGIN only", "mx.example:25", false,
       startTls + "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n", login, "ok"},
      {"STARTTLS, the second EHLO lists both", "mx.example:25", false,
       startTls + "S: 250-mx.example\r\nS: 250 AUTH PLAIN LOGIN\r\n", plain, "ok"},
      {"plain to localhost, LOGIN", "localhost:25", false, "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n", login,
       "ok"},
      {"plain to ::1, LOGIN", "[::1]:25", false, "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n", login, "ok"},
      {"plain to a remote server, LOGIN", "mx.example:25", false,
       "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n", "C: QUIT\r\nS: 221 bye\r\n", "unencrypted connection"},
      {"LOGIN refused", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n",
       loginLines("Sender <sender@example.org>", "pw") +
           "S: 535 5.7.3 Authentication unsuccessful\r\nC: *\r\nS: 501 no\r\nC: QUIT\r\nS: 221 bye\r\n",
       "535 5.7.3 Authentication unsuccessful"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailMessage message = sampleMessage();
    message.Recipients = {"ann@example.net"};
    std::string script = std::string(kGreeting) + std::string(kEhlo) + row.afterEhlo + row.auth;
    // Failing rows carry their own ending in the auth column.
    if (row.want == "ok") script += acceptedTransaction(message) + std::string(kQuit);

    Status sent = deliver(message, row.server, script, row.tlsFromStart);

    EXPECT_EQ(sent.ok() ? "ok" : sent.error().message, row.want);
    expectPlayedAndClosed();
    // The played script implies this already; searching the received bytes states the rule
    // outright, whatever the dialogue looked like.
    if (row.want == "unencrypted connection") {
      EXPECT_EQ(peer_->received().find("AUTH"), std::string::npos) << "the password is never sent";
    }
  }
}

// An IP address in brackets is connected to as written, and is the name that
// the certificate is checked against and the credentials are meant for.
TEST_F(DeliveryTest, AddressInBracketsIsTheServerName) {
  struct Row {
    const char* label;
    std::string server;
    bool tlsFromStart;
    std::string afterEhlo;
    // Empty for the rows that begin in TLS: the fake connection performs no handshake and the
    // client never calls startTls there, so the name is seen only in the connect call.
    std::string wantTlsName;  // of STARTTLS
  } rows[] = {
      {"TLS from the first byte", "[::1]:465", true, "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n", ""},
      {"STARTTLS", "[::1]:25", false,
       "S: 250-mx.example\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" + std::string(kEhlo) +
           "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n",
       "::1"},
      {"IPv4 in brackets", "[127.0.0.1]:465", true, "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n", ""},
      {"link-local with its zone, port 25", "[fe80::25%lo]:25", false,
       "S: 250-mx.example\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" + std::string(kEhlo) +
           "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n",
       "fe80::25%lo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    forgetEarlierRuns();
    MailMessage message = sampleMessage();
    message.Recipients = {"ann@example.net"};
    std::string script = std::string(kGreeting) + std::string(kEhlo) + row.afterEhlo +
                         plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n" +
                         acceptedTransaction(message) + std::string(kQuit);

    Status sent = deliver(message, row.server, script, row.tlsFromStart);

    ASSERT_TRUE(sent.ok()) << sent.error().message;
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].address, row.server);
    // Takes the text between the brackets. In "[::1]:465" the closing bracket is at index 4, so
    // three characters from index 1 give "::1". The zone of a link-local address stays part of the
    // name.
    EXPECT_EQ(calls_[0].serverName, row.server.substr(1, row.server.find(']') - 1));
    EXPECT_EQ(peer_->tlsServerName(), row.wantTlsName);
    expectPlayedAndClosed();
  }
}

// A name in brackets is no address: cut at its first colon as before, and
// connected to as "[localhost]" (which no resolver finds), not as the local
// "localhost": the password never crosses the plain connection.
TEST_F(DeliveryTest, NameInBracketsKeepsItsBrackets) {
  MailMessage message = sampleMessage();
  // AUTH is on offer and the next client line is QUIT, so any attempt to log in would break the
  // script. The recipients need no narrowing, because the envelope is never sent.
  std::string script = std::string(kGreeting) + std::string(kEhlo) + "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n" +
                       std::string(kQuit);

  Status sent = deliver(message, "[localhost]:25", script, false);

  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "unencrypted connection");
  EXPECT_EQ(calls_.at(0).serverName, "[localhost]");
  expectPlayedAndClosed();
}

// The address is resolved once the message is ready and before confining;
// a lookup or connection failure ends the delivery with its text unchanged,
// at the same point as ever: after "SSL mode", after every envelope check.
TEST_F(DeliveryTest, LookupAndConnectionFailuresPassThroughAfterThePreparation) {
  // The connects column also gives the expected number of confinements, as a run is confined once
  // for a connection attempt and not at all when the lookup fails.
  struct Row {
    const char* label;
    std::string server;
    std::string resolveError;
    std::string connectError;
    std::vector<std::string> recipients;
    std::string want;
    std::vector<std::string> printed;
    std::size_t connects;
  };
  const Row rows[] = {
      {"lookup, TLS path", "mx.example:465", "lookup mx.example: name or service not known", "", {"ann@example.net"},
       "lookup mx.example: name or service not known", {"SSL mode"}, 0},
      {"lookup, port 25", "mx.example:25", "lookup mx.example: name or service not known", "", {"ann@example.net"},
       "lookup mx.example: name or service not known", {}, 0},
      {"connect, TLS path", "192.0.2.1:465", "", "connect 192.0.2.1:465: connection refused", {"ann@example.net"},
       "connect 192.0.2.1:465: connection refused", {"SSL mode"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    forgetEarlierRuns();
    // Both texts are set in every row, since forgetEarlierRuns() leaves them alone and the lookup
    // error of one row would otherwise mask the connection error of the next.
    resolveError_ = row.resolveError;
    connectError_ = row.connectError;
    MailMessage message = sampleMessage();
    message.Recipients = row.recipients;

    Status sent = deliver(message, row.server, "", true);

    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, row.want);
    EXPECT_EQ(printed_, row.printed);
    EXPECT_EQ(calls_.size(), row.connects);
    EXPECT_EQ(confinedAt_.size(), row.connects) << "confined only once resolved";
  }
}

// A server that goes silent at any step of any path: the step's time limit
// ends the delivery with a text that names the step, the connection is
// closed, and nothing after the silent step is sent (no AUTH, no password,
// no message). Only the reply to QUIT no longer matters.
TEST_F(DeliveryTest, SilentServerAtEachStepOfEachPath) {
  // Each stalled step must run into its limit, so all six are made short. The three paths have 8,
  // 10 and 8 steps, which makes 26 deliveries with one time-out in each.
  limits_.greeting = limits_.other = limits_.mail = limits_.rcpt = limits_.dataInitiation = limits_.dataEnd = std::chrono::milliseconds(10);
  MailMessage sample = sampleMessage();
  sample.Recipients = {"ann@example.net"};
  // The client line without its 235, because here the reply is a part of its own that silence can
  // replace.
  const std::string auth = plainLine("Sender <sender@example.org>", "pw");
  // One exchange split into its halves. Keeping them apart lets the loop play a step in full, or
  // play the client's half alone and then stall.
  struct Step {
    std::string name;    // as the time-out names it
    std::string client;  // what the client sends first ("" for the greeting)
    std::string server;  // the reply that the silence replaces
  };
  // The common tail of every path, so the paths below spell out only how the connection opens and
  // logs in.
  const std::vector<Step> transaction = {
      {"the reply to MAIL", "C: MAIL FROM:<sender@example.org>\r\n", "S: 250 ok\r\n"},
      {"the reply to RCPT", "C: RCPT TO:<ann@example.net>\r\n", "S: 250 ok\r\n"},
      {"the reply to DATA", "C: DATA\r\n", "S: 354 go\r\n"},
      {"the reply to the end of data", dataScript(sample), "S: 250 queued\r\n"},
      {"the reply to QUIT", "C: QUIT\r\n", "S: 221 bye\r\n"},
  };
  // Takes the opening by value and appends the tail to that copy.
  auto path = [&](std::vector<Step> opening) {
    opening.insert(opening.end(), transaction.begin(), transaction.end());
    return opening;
  };
  struct Path {
    const char* label;
    std::string server;
    bool tls;
    std::vector<Step> steps;
  } paths[] = {
      {"TLS from the first byte", "mx.example:465", true,
       path({{"the server's greeting", "", std::string(kGreeting)},
             {"the reply to EHLO", std::string(kEhlo), "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n"},
             {"the reply to AUTH", auth, "S: 235 ok\r\n"}})},
      {"STARTTLS on port 25", "mx.example:25", false,
       path({{"the server's greeting", "", std::string(kGreeting)},
             {"the reply to EHLO", std::string(kEhlo), "S: 250-mx.example\r\nS: 250 STARTTLS\r\n"},
             {"the reply to STARTTLS", "C: STARTTLS\r\n", "S: 220 go ahead\r\nTLS\n"},
             {"the reply to EHLO", std::string(kEhlo), "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n"},
             {"the reply to AUTH", auth, "S: 235 ok\r\n"}})},
      {"plain to localhost on port 25", "localhost:25", false,
       path({{"the server's greeting", "", std::string(kGreeting)},
             {"the reply to EHLO", std::string(kEhlo), "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n"},
             {"the reply to AUTH", auth, "S: 235 ok\r\n"}})},
  };
  for (const Path& each : paths) {
    for (std::size_t silent = 0; silent < each.steps.size(); ++silent) {
      SCOPED_TRACE(std::string(each.label) + ", silent at " + each.steps[silent].name);
      std::string script;
      // The steps before the silent one are played in full. With silent at 0 this adds nothing,
      // and the script is the stall alone, in place of the greeting.
      for (std::size_t i = 0; i < silent; ++i) script += each.steps[i].client + each.steps[i].server;
      script += each.steps[silent].client + "STALL\n";
      MailMessage message = sample;

      Status delivered = deliver(message, each.server, script, each.tls);

      // By then the server has accepted the message, so a missing farewell leaves the delivery a
      // success.
      bool afterAcceptance = each.steps[silent].name == "the reply to QUIT";
      EXPECT_EQ(afterAcceptance ? "ok" : "timed out waiting for " + each.steps[silent].name,
                delivered.ok() ? "ok" : delivered.error().message);
      EXPECT_TRUE(peer_->closed());
      std::string expected;
      // Runs up to and including the silent step, as its command was sent before the wait began.
      // Comparing the exact bytes shows that nothing followed it.
      for (std::size_t i = 0; i <= silent; ++i) {
        for (std::string_view rest = each.steps[i].client; !rest.empty();) {
          std::size_t end = rest.find('\n') + 1;
          // Drops the three characters of "C: " from each line. For "C: DATA\r\n" the line feed is
          // at index 8, so end is 9 and the six characters from index 3 are "DATA\r\n". The
          // greeting step has no client text, and the inner loop is skipped for it.
          expected += rest.substr(3, end - 3);  // without "C: "
          rest.remove_prefix(end);
        }
      }
      EXPECT_EQ(expected, peer_->received());
    }
  }
}

// The path and the AUTH that the configuration's keys choose, on each path
// and on ports that the path would not otherwise take: what the client
// sends, whether "SSL mode" is printed and how the connection starts.
TEST_F(DeliveryTest, KeysChooseThePathAndTheAuth) {
  const std::string plain = plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n";
  // Begins at the client's command, without the EHLO reply in front of it, so that rows can put
  // different offers before it.
  const std::string startTls = "C: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" + std::string(kEhlo);
  // Lists AUTH besides STARTTLS, so a client that logged in before the upgrade would depart from
  // the script.
  const std::string offers = "S: 250-mx.example\r\nS: 250-AUTH PLAIN LOGIN\r\nS: 250 STARTTLS\r\n";
  const std::string authOnly = "S: 250-mx.example\r\nS: 250 AUTH PLAIN LOGIN\r\n";
  const std::string noStartTls = "smtp: server doesn't offer STARTTLS, which SMTP_TLS = starttls requires";
  // The mode outranks the port: with kStartTls even 465 begins in plain text, and with kImplicit
  // even 25 begins in TLS. kStartTls also makes the upgrade compulsory, so a server that does not
  // offer it is left with QUIT, localhost included, and a refused EHLO is not retried as HELO.
  // kNone sends no AUTH wherever the path leads, and the upgrade still happens when it is offered.
  struct Row {
    const char* label;
    std::string server;
    TlsMode tls;
    AuthMode auth;
    std::string dialogue;  // after the greeting and the first EHLO: its reply and what follows, up to MAIL
    std::string want;      // "ok" (the transaction and QUIT follow) or the failure
    // Serves as input and expectation at once: it puts the peer in TLS from the start or not, and
    // it must match what the delivery asked the connect hook for.
    Connection connection;
  } rows[] = {
      {"starttls on 587", "mx.example:587", TlsMode::kStartTls, AuthMode::kPassword,
       offers + startTls + authOnly + plain, "ok", Connection::kPlain},
      {"starttls on 465", "mx.example:465", TlsMode::kStartTls, AuthMode::kPassword,
       offers + startTls + authOnly + plain, "ok", Connection::kPlain},
      {"starttls, the second EHLO without AUTH", "mx.example:587", TlsMode::kStartTls, AuthMode::kPassword,
       offers + startTls + "S: 250 mx.example\r\n", "smtp: server doesn't support AUTH", Connection::kPlain},
      {"starttls not offered", "mx.example:587", TlsMode::kStartTls, AuthMode::kPassword,
       authOnly + std::string(kQuit), noStartTls, Connection::kPlain},
      {"starttls not offered, not even to this machine", "localhost:25", TlsMode::kStartTls, AuthMode::kPassword,
       authOnly + std::string(kQuit), noStartTls, Connection::kPlain},
      {"starttls refused", "mx.example:587", TlsMode::kStartTls, AuthMode::kPassword,
       offers + "C: STARTTLS\r\nS: 454 4.7.0 TLS not available\r\n", "454 4.7.0 TLS not available",
       Connection::kPlain},
      {"starttls, EHLO refused: no HELO", "mx.example:587", TlsMode::kStartTls, AuthMode::kPassword,
       "S: 502 no EHLO here\r\n", "502 no EHLO here", Connection::kPlain},
      {"starttls, no AUTH wanted", "mx.example:587", TlsMode::kStartTls, AuthMode::kNone,
       offers + startTls + authOnly, "ok", Connection::kPlain},
      {"starttls not offered, no AUTH wanted", "mx.example:25", TlsMode::kStartTls, AuthMode::kNone,
       "S: 250 mx.example\r\n" + std::string(kQuit), noStartTls, Connection::kPlain},
      {"implicit on 25", "mx.example:25", TlsMode::kImplicit, AuthMode::kPassword, authOnly + plain, "ok",
       Connection::kTls},
      {"implicit on 587", "mx.example:587", TlsMode::kImplicit, AuthMode::kPassword, authOnly + plain, "ok",
       Connection::kTls},
      {"implicit on 25, no AUTH offered", "mx.example:25", TlsMode::kImplicit, AuthMode::kPassword,
       "S: 250 mx.example\r\n", "ok", Connection::kTls},
      {"no AUTH wanted, port 25 relay in plain", "mx.example:25", TlsMode::kByPort, AuthMode::kNone,
       "S: 250 mx.example\r\n", "ok", Connection::kPlain},
      {"no AUTH wanted though offered, port 25", "mx.example:25", TlsMode::kByPort, AuthMode::kNone, authOnly,
       "ok", Connection::kPlain},
      {"no AUTH wanted, STARTTLS still used", "mx.example:25", TlsMode::kByPort, AuthMode::kNone,
       offers + startTls + authOnly, "ok", Connection::kPlain},
      {"no AUTH wanted though offered, TLS", "mx.example:465", TlsMode::kByPort, AuthMode::kNone, authOnly, "ok",
       Connection::kTls},
      {"no AUTH wanted, HELO", "mx.example:25", TlsMode::kByPort, AuthMode::kNone,
       "S: 502 no\r\nC: HELO localhost\r\nS: 250 mx.example\r\n", "ok", Connection::kPlain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    forgetEarlierRuns();
    // Both keys are set in each row, as config_ outlives the row.
    config_.Tls = row.tls;
    config_.Auth = row.auth;
    MailMessage message = sampleMessage();
    message.Recipients = {"ann@example.net"};
    std::string script = std::string(kGreeting) + std::string(kEhlo) + row.dialogue;
    if (row.want == "ok") script += acceptedTransaction(message) + std::string(kQuit);

    Status sent = deliver(message, row.server, script, row.connection == Connection::kTls);

    EXPECT_EQ(sent.ok() ? "ok" : sent.error().message, row.want);
    expectPlayedAndClosed();
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].connection, row.connection);
    // The announcement depends on how the connection begins and not on the port, so a row that
    // starts plain on 465 prints nothing.
    EXPECT_EQ(printed_, row.connection == Connection::kTls ? std::vector<std::string>{"SSL mode"}
                                                            : std::vector<std::string>{});
  }
}

// The login name, the key as configured, and a MAIL_KEY missing from the
// file: that ends the run before any credential goes out, but only where
// AUTH is to be done.
TEST_F(DeliveryTest, LoginNameAndMissingKey) {
  const std::string authOnly = "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n";
  const std::string loginOnly = "S: 250-mx.example\r\nS: 250 AUTH LOGIN\r\n";
  const std::string missing = "MAIL_KEY is missing from the configuration";
  // An absent key and an empty one differ: with hasKey true an empty password is sent as it is,
  // with hasKey false the run ends with QUIT once AUTH would be due. Where no AUTH takes place,
  // because it is not offered, not wanted or HELO was used, the missing key goes unnoticed and the
  // mail is delivered.
  struct Row {
    const char* label;
    std::string server;
    // When empty, the configured sender serves as login name.
    std::string user;  // MAIL_USER
    bool hasKey;
    std::string key;
    AuthMode auth;
    std::string dialogue;
    std::string want;
  } rows[] = {
      {"a login name of its own", "mx.example:465", "apikey", true, "pw", AuthMode::kPassword,
       authOnly + plainLine("apikey", "pw") + "S: 235 ok\r\n", "ok"},
      {"a login name of its own, LOGIN", "mx.example:465", "AKIAEXAMPLE", true, "pw", AuthMode::kPassword,
       loginOnly + loginLines("AKIAEXAMPLE", "pw") + "S: 235 ok\r\n", "ok"},
      {"an empty key is sent", "mx.example:465", "", true, "", AuthMode::kPassword,
       authOnly + plainLine("Sender <sender@example.org>", "") + "S: 235 ok\r\n", "ok"},
      {"no MAIL_KEY, TLS", "mx.example:465", "", false, "", AuthMode::kPassword, authOnly + std::string(kQuit),
       missing},
      {"no MAIL_KEY, plain to this machine", "localhost:25", "", false, "", AuthMode::kPassword,
       authOnly + std::string(kQuit), missing},
      {"no MAIL_KEY, LOGIN offered", "mx.example:465", "", false, "", AuthMode::kPassword,
       loginOnly + std::string(kQuit), missing},
      {"no MAIL_KEY, no AUTH offered", "mx.example:465", "", false, "", AuthMode::kPassword,
       "S: 250 mx.example\r\n", "ok"},
      {"no MAIL_KEY, HELO", "mx.example:25", "", false, "", AuthMode::kPassword,
       "S: 502 no\r\nC: HELO localhost\r\nS: 250 mx.example\r\n", "ok"},
      {"no MAIL_KEY, none wanted", "mx.example:465", "", false, "", AuthMode::kNone, authOnly, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // These four fields describe the credentials completely and are overwritten in each row, so
    // nothing carries over from the row before.
    config_.MailUser = row.user;
    config_.HasMailKey = row.hasKey;
    config_.EmailPassword = SecretString(row.key);
    config_.Auth = row.auth;
    MailMessage message = sampleMessage();
    message.Recipients = {"ann@example.net"};
    std::string script = std::string(kGreeting) + std::string(kEhlo) + row.dialogue;
    if (row.want == "ok") script += acceptedTransaction(message) + std::string(kQuit);

    Status sent = deliver(message, row.server, script, !row.server.ends_with(":25"));

    EXPECT_EQ(sent.ok() ? "ok" : sent.error().message, row.want);
    expectPlayedAndClosed();
  }
}

// MAIL_KEY_COMMAND runs once, after the lookup and before confining, and
// only where AUTH may follow; its key is what AUTH sends, and its failure
// ends the run before anything is connected.
TEST_F(DeliveryTest, KeyCommandRunsOnceBeforeConfining) {
  std::vector<std::string> ran;
  // Stands in for running a real command and checks its place in the sequence from inside the
  // call. It refers to the local vector above, so it may be used only while this test body runs.
  runKeyCommand_ = [&](std::string_view command) -> Result<SecretString> {
    // Counts from zero in each row, which relies on the logs being cleared before every delivery.
    EXPECT_EQ(resolved_.size(), 1u) << "after the lookup";
    EXPECT_TRUE(confinedAt_.empty()) << "before confining";
    ran.emplace_back(command);
    if (command == "fail") return makeError("MAIL_KEY_COMMAND failed: exit status 2");
    return SecretString("tok-from-command");
  };
  const std::string authOnly = "S: 250-mx.example\r\nS: 250 AUTH PLAIN\r\n";
  // The runs and connects columns together show how far a row came: 1 and 0 is a command that
  // failed before connecting, 0 and 1 a delivery that needed no key, and 0 and 0 an envelope
  // refused before either.
  struct Row {
    const char* label;
    std::string server;
    std::string command;
    AuthMode auth;
    std::vector<std::string> recipients;
    std::string dialogue;
    std::string want;
    std::size_t runs;
    std::size_t connects;
  } rows[] = {
      {"TLS", "mx.example:465", "pass show mail", AuthMode::kPassword, {"ann@example.net"},
       authOnly + plainLine("Sender <sender@example.org>", "tok-from-command") + "S: 235 ok\r\n", "ok", 1, 1},
      {"port 25 to this machine", "localhost:25", "pass show mail", AuthMode::kPassword, {"ann@example.net"},
       authOnly + plainLine("Sender <sender@example.org>", "tok-from-command") + "S: 235 ok\r\n", "ok", 1, 1},
      {"a failing command", "mx.example:465", "fail", AuthMode::kPassword, {"ann@example.net"}, "",
       "MAIL_KEY_COMMAND failed: exit status 2", 1, 0},
      {"not for MAIL_AUTH = none", "mx.example:465", "pass show mail", AuthMode::kNone, {"ann@example.net"},
       authOnly, "ok", 0, 1},
      {"not when the envelope is bad", "mx.example:465", "pass show mail", AuthMode::kPassword, {"nobody"}, "",
       "mail: missing '@' or angle-addr", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    forgetEarlierRuns();
    // forgetEarlierRuns() does not know this local log, so it is cleared separately.
    ran.clear();
    // With no key in the configuration, the one that AUTH sends can only have come from the
    // command.
    config_.HasMailKey = false;
    config_.EmailPassword = SecretString();
    config_.KeyCommand = row.command;
    config_.Auth = row.auth;
    MailMessage message = sampleMessage();
    message.Recipients = row.recipients;
    // An empty dialogue marks a row that ends before connecting, so not even the greeting is
    // scripted.
    std::string script = row.dialogue.empty() ? "" : std::string(kGreeting) + std::string(kEhlo) + row.dialogue;
    if (row.want == "ok") script += acceptedTransaction(message) + std::string(kQuit);

    Status sent = deliver(message, row.server, script, !row.server.ends_with(":25"));

    EXPECT_EQ(sent.ok() ? "ok" : sent.error().message, row.want);
    EXPECT_EQ(ran.size(), row.runs);
    EXPECT_EQ(calls_.size(), row.connects);
    EXPECT_EQ(confinedAt_.size(), row.connects);
    // Without a connection the delivery never held the peer and could not have closed it.
    if (row.connects != 0) expectPlayedAndClosed();
  }
}

std::string bearerLine(std::string_view user, std::string_view host, std::string_view port, std::string_view token) {
  // The fields are separated by the byte 0x01, and two of them end the response. The literal is
  // split before "auth" because a hex escape takes in every hex digit that follows, and "\x01auth"
  // would swallow the a; h and p are no hex digits, so "host" and "port" can follow directly.
  const std::string response = "n,a=" + std::string(user) + ",\x01host=" + std::string(host) + "\x01port=" +
                               std::string(port) + "\x01" "auth=Bearer " + std::string(token) + "\x01\x01";
  return "C: AUTH OAUTHBEARER " + encodeBase64(response) + "\r\n";
}

// The simpler token format: it names the user but not the host or port, and it separates and ends
// its fields with the same 0x01 bytes. The literal is split before "auth" here too.
std::string xoauth2Line(std::string_view user, std::string_view token) {
  return "C: AUTH XOAUTH2 " +
         encodeBase64("user=" + std::string(user) + "\x01" "auth=Bearer " + std::string(token) + "\x01\x01") + "\r\n";
}

// MAIL_AUTH = oauth2: OAUTHBEARER where the EHLO reply that counts lists it,
// else XOAUTH2, neither: the run ends before the token is sent; on both
// paths, with the same rule as a password's for a plain connection, and the
// server's refusal after the error challenge reported with its token status.
TEST_F(DeliveryTest, TokenGoesByTheMechanismTheServerOffers) {
  // The mode, token and user hold for every row; only the TLS mode changes in the loop.
  config_.Auth = AuthMode::kOAuth2;
  config_.EmailPassword = SecretString("ya29.tok");
  config_.MailUser = "jane@example.org";
  const std::string startTls = "S: 250-mx.example\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" +
                               std::string(kEhlo);
  const std::string neither = "smtp: server offers neither OAUTHBEARER nor XOAUTH2, which MAIL_AUTH = oauth2 needs";
  // OAUTHBEARER wins whenever it is listed, also behind XOAUTH2, and its response carries the host
  // and port of the run, so those change with the server column. PLAIN and LOGIN are never a
  // fallback for a token: a server listing only these gets QUIT. Without an AUTH line on the TLS
  // path the mail still goes out, as it does with a password.
  struct Row {
    const char* label;
    std::string server;
    bool tlsFromStart;
    std::string dialogue;  // the EHLO reply that counts, with what comes before it, and the AUTH exchange
    std::string want;
    // Defaulted so that only the rows which choose a mode have to name one.
    TlsMode tls = TlsMode::kByPort;
  } rows[] = {
      {"SMTP_TLS = starttls on 587", "mx.example:587", false,
       startTls + "S: 250-mx.example\r\nS: 250 AUTH XOAUTH2 OAUTHBEARER\r\n" +
           bearerLine("jane@example.org", "mx.example", "587", "ya29.tok") + "S: 235 ok\r\n",
       "ok", TlsMode::kStartTls},
      {"SMTP_TLS = starttls, not offered: nothing of the token", "localhost:587", false,
       "S: 250-mx.example\r\nS: 250 AUTH XOAUTH2\r\n" + std::string(kQuit),
       "smtp: server doesn't offer STARTTLS, which SMTP_TLS = starttls requires", TlsMode::kStartTls},
      {"SMTP_TLS = implicit on 25", "mx.example:25", true,
       "S: 250-mx.example\r\nS: 250 AUTH OAUTHBEARER\r\n" +
           bearerLine("jane@example.org", "mx.example", "25", "ya29.tok") + "S: 235 ok\r\n",
       "ok", TlsMode::kImplicit},
      {"both offered, TLS", "mx.example:465", true,
       "S: 250-mx.example\r\nS: 250 AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n" +
           bearerLine("jane@example.org", "mx.example", "465", "ya29.tok") + "S: 235 ok\r\n",
       "ok"},
      {"XOAUTH2 alone, TLS", "mx.example:465", true,
       "S: 250-mx.example\r\nS: 250 AUTH LOGIN PLAIN XOAUTH2\r\n" + xoauth2Line("jane@example.org", "ya29.tok") +
           "S: 235 ok\r\n",
       "ok"},
      {"OAUTHBEARER alone, STARTTLS on 25", "mx.example:25", false,
       startTls + "S: 250-mx.example\r\nS: 250 AUTH OAUTHBEARER\r\n" +
           bearerLine("jane@example.org", "mx.example", "25", "ya29.tok") + "S: 235 ok\r\n",
       "ok"},
      {"XOAUTH2 alone, STARTTLS on 25", "mx.example:25", false,
       startTls + "S: 250-mx.example\r\nS: 250 AUTH XOAUTH2\r\n" + xoauth2Line("jane@example.org", "ya29.tok") +
           "S: 235 ok\r\n",
       "ok"},
      {"the first EHLO's mechanisms do not count", "mx.example:25", false,
       "S: 250-mx.example\r\nS: 250-AUTH OAUTHBEARER\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" +
           std::string(kEhlo) + "S: 250-mx.example\r\nS: 250 AUTH PLAIN LOGIN\r\n" + std::string(kQuit),
       neither},
      {"neither, TLS", "mx.example:465", true, "S: 250-mx.example\r\nS: 250 AUTH PLAIN LOGIN\r\n" + std::string(kQuit),
       neither},
      {"plain to a remote server", "mx.example:25", false,
       "S: 250-mx.example\r\nS: 250 AUTH OAUTHBEARER XOAUTH2\r\n" + std::string(kQuit), "unencrypted connection"},
      {"plain to this machine", "localhost:25", false,
       "S: 250-mx.example\r\nS: 250 AUTH XOAUTH2\r\n" + xoauth2Line("jane@example.org", "ya29.tok") +
           "S: 235 ok\r\n",
       "ok"},
      {"refused after the error challenge", "mx.example:465", true,
       "S: 250-mx.example\r\nS: 250 AUTH OAUTHBEARER\r\n" +
           bearerLine("jane@example.org", "mx.example", "465", "ya29.tok") + "S: 334 " +
           encodeBase64(R"({"status":"invalid_token"})") + "\r\nC: AQ==\r\nS: 535 5.7.8 no\r\nC: *\r\nS: 501 no\r\nC: QUIT\r\nS: 221 bye\r\n",
       "535 5.7.8 no (token status: invalid_token)"},
      {"no AUTH offered, TLS", "mx.example:465", true, "S: 250 mx.example\r\n", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Set for every row, including those using the default, or the kImplicit of an earlier row
    // would still apply.
    config_.Tls = row.tls;
    MailMessage message = sampleMessage();
    message.Recipients = {"ann@example.net"};
    std::string script = std::string(kGreeting) + std::string(kEhlo) + row.dialogue;
    if (row.want == "ok") script += acceptedTransaction(message) + std::string(kQuit);

    Status sent = deliver(message, row.server, script, row.tlsFromStart);

    EXPECT_EQ(sent.ok() ? "ok" : sent.error().message, row.want);
    expectPlayedAndClosed();
    // The row refused after the challenge is left out, because there the token was rightly sent
    // and the server turned it down. In that row the client answers the 334 before the 535
    // arrives, and the status reported in parentheses comes from the challenge's JSON.
    if (row.want != "ok" && row.want.find("token status") == std::string::npos) {
      EXPECT_EQ(peer_->received().find("AUTH"), std::string::npos) << "the token is never sent";
    }
  }
}

// MAIL, RCPT for ann and bob and DATA, the message and QUIT: pipelined, the
// envelope in one write and QUIT with the terminating line; otherwise one
// command at a time. With bob refused, the transaction ends there: without
// PIPELINING the commands after it are never sent; pipelined, DATA was sent
// and got 354, yet nothing of the message follows.
std::string transaction(const MailMessage& message, bool pipelined, bool bobRefused) {
  const std::string mail = "C: MAIL FROM:<sender@example.org>\r\n";
  const std::string ann = "C: RCPT TO:<ann@example.net>\r\n";
  const std::string bob = "C: RCPT TO:<bob@example.com>\r\n";
  const std::string bobReply = bobRefused ? "S: 550 5.1.1 no bob here\r\n" : "S: 250 ok\r\n";
  if (pipelined) {
    // The four commands stand together before the first reply, so a client that waited after MAIL
    // would not match. The replies come in the order of the commands, which is how bob's refusal
    // is told apart from the others.
    std::string lines = mail + ann + bob + "C: DATA\r\nS: 250 ok\r\nS: 250 ok\r\n" + bobReply + "S: 354 go\r\n";
    // QUIT stands before the 250 for the message, since it was written together with the final
    // dot.
    if (!bobRefused) lines += dataScript(message) + "C: QUIT\r\nS: 250 queued\r\nS: 221 bye\r\n";
    return lines;
  }
  // Here each reply follows its command, so a refusal of bob arrives before DATA has been sent.
  std::string lines = mail + "S: 250 ok\r\n" + ann + "S: 250 ok\r\n" + bob + bobReply;
  if (!bobRefused) lines += "C: DATA\r\nS: 354 go\r\n" + dataScript(message) + "S: 250 queued\r\n" + std::string(kQuit);
  return lines;
}

// PIPELINING where the EHLO that counts offers it (after STARTTLS, the second
// one), on every path; never after HELO. Pipelined or not, a delivery ends
// the same way: accepted, or refused with the same text, the connection
// closed and no byte of the message sent.
TEST_F(DeliveryTest, PipelinesWhereTheEhloThatCountsOffersIt) {
  const std::string auth = plainLine("Sender <sender@example.org>", "pw") + "S: 235 ok\r\n";
  // Builds an EHLO reply with the optional line in the middle. The last line must have a space
  // after its code to end the reply, so the keyword that is always present goes there.
  auto ehlo = [](bool pipelining, std::string_view last) {
    return "S: 250-mx.example\r\n" + std::string(pipelining ? "S: 250-PIPELINING\r\n" : "") + "S: 250 " +
           std::string(last) + "\r\n";
  };
  struct Row {
    std::string label;
    std::string server;
    bool tlsFromStart;
    std::string opening;  // from the first EHLO reply to the mail transaction
    bool pipelined;
  };
  std::vector<Row> rows;
  // Three paths with and without the offer make six rows, and two special ones follow; each of the
  // eight is run with bob accepted and with bob refused, 16 deliveries in all.
  for (bool offered : {true, false}) {
    const std::string label = offered ? ", PIPELINING offered" : ", PIPELINING not offered";
    rows.push_back({"TLS from the first byte" + label, "mx.example:465", true, ehlo(offered, "AUTH PLAIN") + auth,
                    offered});
    // The first EHLO offers the opposite of the second, which decides.
    rows.push_back({"STARTTLS" + label, "mx.example:25", false,
                    ehlo(!offered, "STARTTLS") + "C: STARTTLS\r\nS: 220 go ahead\r\nTLS\n" + std::string(kEhlo) +
                        ehlo(offered, "AUTH PLAIN") + auth,
                    offered});
    rows.push_back({"plain to localhost" + label, "localhost:25", false, ehlo(offered, "AUTH PLAIN") + auth, offered});
  }
  // Keywords are matched in upper case only, so this offer counts as none and the commands go one
  // at a time.
  rows.push_back({"TLS, the keyword in lower case", "mx.example:465", true,
                  "S: 250-mx.example\r\nS: 250-pipelining\r\nS: 250 AUTH PLAIN\r\n" + auth, false});
  // The HELO reply has the word PIPELINING in its text, but it is not read as a list of
  // extensions. No AUTH is scripted either, as HELO offers none.
  rows.push_back({"after HELO", "mx.example:25", false,
                  "S: 502 no\r\nC: HELO localhost\r\nS: 250-mx.example\r\nS: 250 PIPELINING\r\n", false});
  for (const Row& row : rows) {
    for (bool bobRefused : {false, true}) {
      SCOPED_TRACE(row.label + (bobRefused ? ", bob refused" : ", accepted"));
      // Keeps both recipients, unlike most tests here, because transaction() scripts ann and bob.
      MailMessage message = sampleMessage();
      const std::string script = std::string(kGreeting) + std::string(kEhlo) + row.opening +
                                 transaction(message, row.pipelined, bobRefused);

      Status sent = deliver(message, row.server, script, row.tlsFromStart);

      EXPECT_EQ(bobRefused ? "550 5.1.1 no bob here" : "ok", sent.ok() ? "ok" : sent.error().message);
      expectPlayedAndClosed();
      // The subject header stands for the message as a whole: it must be among the received bytes
      // exactly when bob was accepted.
      EXPECT_EQ(bobRefused, peer_->received().find("Subject:") == std::string::npos);
      // A refused recipient closes the connection without a farewell, in pipelined runs as in the
      // others.
      EXPECT_EQ(bobRefused, peer_->received().find("QUIT") == std::string::npos);
    }
  }
}

}  // namespace
}  // namespace postwick
