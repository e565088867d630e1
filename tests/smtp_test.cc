#include "smtp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "support/scripted_stream.h"

namespace postwick {
namespace {

using testing::ScriptedStream;
using namespace std::chrono_literals;

// What a status shows in a table: "ok" or the failure text.
std::string outcome(const Status& status) { return status.ok() ? "ok" : status.error().message; }

constexpr std::string_view kGreeting = "S: 220 mx.example ESMTP\r\n";
// Also part of the scripts whose test never calls greet(): the first later step, such as mail() or
// startTls(), does the greeting itself.
constexpr std::string_view kEhlo = "C: EHLO localhost\r\n";

// Bytes as script lines: `who` ("S: " or "C: ") before each line of `bytes`.
std::string scriptLines(std::string_view who, std::string_view bytes) {
  // Cuts after each LF only, so a CR within a line stays in that line and the script carries the
  // bytes unchanged.
  std::string lines;
  while (!bytes.empty()) {
    // Without an LF, find() gives npos and the minimum picks the last byte, so the rest is taken
    // whole: for "220 mx" that is min(npos, 5) + 1 = 6. The loop condition keeps size() - 1 from
    // wrapping around on empty input, and the end is at least 1, so each round makes progress.
    std::size_t end = std::min(bytes.find('\n'), bytes.size() - 1) + 1;
    lines.append(who).append(bytes.substr(0, end));
    bytes.remove_prefix(end);
  }
  return lines;
}

// The parts are views, often of temporaries that live only until the calling expression ends, so
// the result is a string of its own.
std::string script(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined.append(part);
  return joined;
}

// Reply parsing, seen through the greeting: a refused greeting shows the
// whole reply in its error text.
TEST(SmtpReply, ParsesLinesAsTheWireHasThem) {
  // With the four characters of "554 " the line is exactly 65536 bytes, the longest one kept. The
  // CR LF is not counted, so both forms of line end pass and one more "x" fails.
  const std::string longestText(65536 - 4, 'x');
  struct Row {
    const char* label;
    std::string server;
    std::string want;
  } rows[] = {
      {"CR LF line", "220 mx ready\r\n", "ok"},
      {"bare LF line", "220 mx ready\n", "ok"},
      {"multi-line ends at same code and space", "220-mx\r\n220-hello\r\n220 ready\r\n", "ok"},
      {"error text is code, space, text", "554 5.7.1 go away\r\n", "554 5.7.1 go away"},
      {"lines joined by LF", "554-first\r\n554 second\r\n", "554 first\nsecond"},
      {"other code added whole", "554-a\r\n550 x\r\n554 b\r\n", "554 a\n550 x\nb"},
      {"malformed line added whole", "554-a\r\nzz\r\n554 b\r\n", "554 a\nzz\nb"},
      {"empty texts", "554-\r\n554 \r\n", "554 \n"},
      {"CR inside a line kept, shown escaped", "554 a\rb\r\n", "554 a\\rb"},
      {"longest line kept", "554 " + longestText + "\r\n", "554 " + longestText},
      {"longest line kept, bare LF", "554 " + longestText + "\n", "554 " + longestText},
      {"one byte more", "554 " + longestText + "x\r\n",
       "server's greeting too long: more than 65536 bytes in one line"},
      {"three characters", "250\r\n", "short response: 250"},
      {"fourth character not space or dash", "250x ok\r\n", "short response: 250x ok"},
      {"empty line", "\r\n", "short response: "},
      {"code not digits", "abc def\r\n", "invalid response code: abc def"},
      {"code below 100", "099 low\r\n", "invalid response code: 099 low"},
      {"code with a letter", "2x0 ok\r\n", "invalid response code: 2x0 ok"},
      {"closed within a multi-line reply", "220-mx\r\n",
       "connection closed by the server while waiting for the server's greeting"},
      {"closed within a line", "220 mx",
       "connection closed by the server while waiting for the server's greeting"},
      {"closed before any byte", "",
       "connection closed by the server while waiting for the server's greeting"},
  };
  // Every row has a fresh peer and client, because a refused greeting closes the connection for
  // good.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptedStream peer(scriptLines("S: ", row.server));
    SmtpClient client(peer, "mx.example");
    EXPECT_EQ(row.want, outcome(client.open()));
    // Closed exactly when the greeting failed; after a good one the connection must stay open for
    // the next step.
    EXPECT_EQ(row.want != "ok", peer.closed());
  }
}

// A server that never stops: `prefix`, then `pattern` over and over.
class EndlessStream final : public Stream {
 public:
  // The pattern must not be empty, since its size is the divisor when a position is mapped into
  // it.
  EndlessStream(std::string prefix, std::string pattern) : prefix_(std::move(prefix)), pattern_(std::move(pattern)) {}
  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline&) override {
    if (served_ > kGiveUp) return std::size_t{0};  // a client without bounds fails instead of hanging
    // Fills the whole request and counts on across calls, so the text does not depend on how the
    // client cuts its reads. With the prefix "220-mx\r\n" (8 bytes) and the pattern "\r\n", byte 9
    // is pattern[(9 - 8) % 2], the LF. The count is also what the test compares with its bound.
    for (std::size_t i = 0; i < size; ++i, ++served_) {
      data[i] = served_ < prefix_.size() ? prefix_[served_] : pattern_[(served_ - prefix_.size()) % pattern_.size()];
    }
    return size;
  }
  // Accepts and drops what the client writes, as only the reading side matters here.
  Status writeAll(std::string_view, const Deadline&) override { return {}; }
  Status startTls(const TlsSettings&, const Deadline&) override { return {}; }
  bool secure() const override { return false; }
  Status close() override {
    closed_ = true;
    return {};
  }
  std::size_t served() const { return served_; }
  bool closed() const { return closed_; }

 private:
  // 64 MiB, far above the 1 MiB a reply may have, so a client that keeps its bounds never gets
  // there. It is checked once per call, before the request is filled.
  static constexpr std::size_t kGiveUp = 64 << 20;
  std::string prefix_;
  std::string pattern_;
  std::size_t served_ = 0;
  bool closed_ = false;
};

// A reply is read only as far as it may be kept: one line up to 64 KiB, a
// whole reply up to 1 MiB as received. Then the step fails, the connection is
// closed, and the client has read hardly more than the bound.
TEST(SmtpReply, EndlessRepliesEndAtTheirBound) {
  constexpr std::size_t kLine = 65536;
  constexpr std::size_t kReply = 1 << 20;
  // Four bytes of code and dash plus 65532 of text make a line of just the allowed length. No
  // single line breaks the line bound, so only the bound on the whole reply can end this row.
  const std::string fullLine = "220-" + std::string(kLine - 4, 'x') + "\r\n";
  struct Row {
    const char* label;
    std::string prefix;
    std::string pattern;
    std::string want;
    // The limit itself plus 4096 bytes for reading ahead. The line rows add 2 for a CR LF, and the
    // row of longest lines adds one whole line.
    std::size_t bound;  // bytes the client may have read
  } rows[] = {
      {"endless line", "220 ", "x", "server's greeting too long: more than 65536 bytes in one line",
       kLine + 2 + 4096},
      {"endless line of CRs", "220 ", "\r", "server's greeting too long: more than 65536 bytes in one line",
       kLine + 2 + 4096},
      {"endless continuation lines", "", "220-x\r\n",
       "server's greeting too long: more than 1048576 bytes in all its lines", kReply + 4096},
      {"endless empty lines", "220-mx\r\n", "\r\n",
       "server's greeting too long: more than 1048576 bytes in all its lines", kReply + 4096},
      {"endless longest lines", "", fullLine,
       "server's greeting too long: more than 1048576 bytes in all its lines", kReply + fullLine.size() + 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EndlessStream peer(row.prefix, row.pattern);
    SmtpClient client(peer, "mx.example");
    // Returning at all is part of the check, since the peer has no end of its own before its
    // give-up count.
    EXPECT_EQ(row.want, outcome(client.open()));
    EXPECT_TRUE(peer.closed());
    EXPECT_LE(peer.served(), row.bound);
  }
}

// Texts from the server reach the log only escaped: a greeting cannot forge a
// success line or switch the terminal off; LF still separates reply lines.
TEST(SmtpReply, ServerTextIsShownEscaped) {
  // Literals are split after a hex escape where a hex digit follows, as in "\x9b" "0": the escape
  // would otherwise take in that digit. The row with a zero byte passes its length, 5, because a
  // plain literal would end there. A tab is shown as it is, the other control characters as
  // escapes.
  struct Row {
    const char* label;
    std::string server;
    std::string want;
  } rows[] = {
      {"forged line and hidden rest", "554 x\r2026/12/21 11:00:00 send successfully ... \x1b[8m\r\n",
       R"(554 x\r2026/12/21 11:00:00 send successfully ... \x1b[8m)"},
      {"every line of a reply", "554-a\x07\r\n\x1b[2J\r\n554 b\xc2\x9b" "1A\tc\r\n",
       "554 a\\a\n\\x1b[2J\nb\\u009b1A\tc"},
      {"short response", std::string("25\0\r\n", 5), R"(short response: 25\x00)"},
      {"invalid response code", "2\x9b" "0 x\r\n", R"(invalid response code: 2\x9b0 x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The lone CR of the first row does not start a new script line, so the forged success text
    // reaches the client within one reply line.
    ScriptedStream peer(scriptLines("S: ", row.server));
    SmtpClient client(peer, "mx.example");
    EXPECT_EQ(row.want, outcome(client.open()));
  }
}

TEST(SmtpReply, ParserKeepsContinuationRulesLineByLine) {
  ReplyParser parser;
  // The value inside the result tells whether the reply is complete: false asks for another line.
  ASSERT_FALSE(*parser.addLine("250-mx.example"));
  // A space normally ends a reply, but only after the code of the first line. This line has
  // another code, so it is kept whole, code included, and the reply goes on.
  ASSERT_FALSE(*parser.addLine("251 other code"));
  ASSERT_FALSE(*parser.addLine("250-AUTH PLAIN"));
  ASSERT_TRUE(*parser.addLine("250 8BITMIME"));
  // The code is that of the first line. Lines with the same code lose it in the text, which is why
  // "251 other code" is the only one that still shows its number.
  EXPECT_EQ(250, parser.reply().code);
  EXPECT_EQ("mx.example\n251 other code\nAUTH PLAIN\n8BITMIME", parser.reply().text);
}

// A keyword is the part of a line up to the first blank, compared byte by byte. "AUTH=PLAIN LOGIN"
// therefore offers "AUTH=PLAIN" and not "AUTH", and "SIZE 1000000" offers "SIZE".
TEST(SmtpGreeting, ExtensionKeywordsAreExactAndCaseKept) {
  ScriptedStream peer(script({kGreeting, kEhlo,
                              "S: 250-mx.example greets you\r\n"
                              "S: 250-auth PLAIN\r\n"
                              "S: 250-AUTH=PLAIN LOGIN\r\n"
                              "S: 250-8BITMIME\r\n"
                              "S: 250-SIZE 1000000\r\n"
                              "S: 250 SmtpUtf8\r\n"}));
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  ASSERT_TRUE(client.greet().ok());
  EXPECT_FALSE(client.hasExtension("AUTH"));
  EXPECT_TRUE(client.hasExtension("auth"));
  EXPECT_TRUE(client.hasExtension("AUTH=PLAIN"));
  EXPECT_TRUE(client.hasExtension("8BITMIME"));
  EXPECT_TRUE(client.hasExtension("SIZE"));
  EXPECT_FALSE(client.hasExtension("SMTPUTF8"));
  EXPECT_FALSE(client.hasExtension("mx.example")) << "the first line names the server, not an extension";
  EXPECT_TRUE(peer.finished());
}

// The mechanisms are the words after an AUTH keyword line; their names, unlike
// the keyword, compare without regard to case.
TEST(SmtpGreeting, AuthMechanismsAreTheWordsOfTheAuthLine) {
  // The text is a reply as the parser leaves it: codes removed and lines joined by LF. Its first
  // line names the server and is skipped, even if it reads "AUTH LOGIN".
  struct Row {
    const char* label;
    std::string ehloText;
    std::string mechanism;
    bool want;
  } rows[] = {
      {"first of two", "mx\nAUTH PLAIN LOGIN", "PLAIN", true},
      {"second of two", "mx\nAUTH PLAIN LOGIN", "LOGIN", true},
      {"not listed", "mx\nAUTH LOGIN XOAUTH2", "PLAIN", false},
      {"lower-case name", "mx\nAUTH login", "LOGIN", true},
      {"doubled blank", "mx\nAUTH  LOGIN", "LOGIN", true},
      {"longer name", "mx\nAUTH LOGINX", "LOGIN", false},
      {"no mechanisms", "mx\nAUTH", "LOGIN", false},
      {"equals form is no AUTH line", "mx\nAUTH=LOGIN", "LOGIN", false},
      {"lower-case keyword is no AUTH line", "mx\nauth LOGIN", "LOGIN", false},
      {"other keyword", "mx\nX-AUTH LOGIN", "LOGIN", false},
      {"the first line names the server", "AUTH LOGIN\n8BITMIME", "LOGIN", false},
      {"second AUTH line", "mx\nAUTH PLAIN\nSIZE 10\nAUTH LOGIN", "LOGIN", true},
  };
  // Words are compared whole and blanks may be doubled, so "LOGINX" does not list LOGIN but "AUTH
  // LOGIN" does. A later AUTH line adds to the first one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.want, listsAuthMechanism(row.ehloText, row.mechanism));
  }
}

// Only a reply refuses EHLO and leads to HELO, whose outcome is the
// greeting's; a time-out, a broken connection or a reply too long to keep end
// the greeting without HELO, so a late EHLO reply is never read as HELO's.
TEST(SmtpGreeting, FallsBackToHeloOnlyAfterAReply) {
  // Appended only to the rows that end in "ok". In the others mail() must return the stored
  // failure, so their scripts have no MAIL line.
  const std::string kMail = "C: MAIL FROM:<a@example.org>\r\nS: 250 ok\r\n";
  SmtpLimits limits;
  // Keeps the rows with a stalled EHLO short; the row expects the time-out text, not a HELO.
  limits.other = 20ms;
  struct Row {
    const char* label;
    std::string afterEhlo;
    std::string want;
  } rows[] = {
      {"refused EHLO", "S: 502 5.5.1 unknown\r\nC: HELO localhost\r\nS: 250 mx\r\n" + kMail, "ok"},
      {"malformed EHLO reply", "S: 25\r\nC: HELO localhost\r\nS: 250 mx\r\n" + kMail, "ok"},
      {"refused HELO too", "S: 502 no\r\nC: HELO localhost\r\nS: 550 go away\r\n", "550 go away"},
      {"connection gone", "", "connection closed by the server while waiting for the reply to EHLO"},
      {"connection gone within the reply", "S: 250-mx\r\n",
       "connection closed by the server while waiting for the reply to EHLO"},
      {"EHLO stalls", "STALL\n", "timed out waiting for the reply to EHLO"},
      {"EHLO stalls within the reply", "S: 250-mx\r\nSTALL\n", "timed out waiting for the reply to EHLO"},
      {"EHLO reply line too long", "S: 250-" + std::string(70000, 'x') + "\r\nS: 250 mx\r\n",
       "reply to EHLO too long: more than 65536 bytes in one line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptedStream peer(script({kGreeting, kEhlo, row.afterEhlo}));
    SmtpClient client(peer, "mx.example", limits);
    ASSERT_TRUE(client.open().ok());
    EXPECT_EQ(row.want, outcome(client.greet()));
    // The script holds a single EHLO, so this second call must answer from what was stored and
    // send nothing.
    EXPECT_EQ(row.want, outcome(client.greet())) << "the stored outcome is given again";
    EXPECT_EQ(row.want, outcome(client.mail("a@example.org"))) << "later steps take the stored outcome";
    EXPECT_FALSE(client.hasExtension("HELO"));
    // Compares the dialogue with the script: HELO was sent in just those rows that expect it, so a
    // time-out, a closed connection or an overlong reply leads to none.
    EXPECT_EQ(row.afterEhlo.find("HELO") != std::string::npos,
              peer.received().find("HELO") != std::string::npos);
    EXPECT_EQ(row.want != "ok", peer.closed());
  }
}

// Parameters come from the extension table of the EHLO reply, whose keywords must match exactly.
// In the last row the reply to HELO has the text "8BITMIME SMTPUTF8", yet no parameter is added,
// because a HELO reply offers no extensions.
TEST(SmtpMail, ParametersFollowTheExtensionTable) {
  struct Row {
    const char* label;
    std::string hello;
    std::string want;
  } rows[] = {
      {"none offered", "S: 250-mx\r\nS: 250 SIZE 10\r\n", "MAIL FROM:<a@example.org>"},
      {"8BITMIME", "S: 250-mx\r\nS: 250 8BITMIME\r\n", "MAIL FROM:<a@example.org> BODY=8BITMIME"},
      {"SMTPUTF8", "S: 250-mx\r\nS: 250 SMTPUTF8\r\n", "MAIL FROM:<a@example.org> SMTPUTF8"},
      {"both, in that order", "S: 250-mx\r\nS: 250-SMTPUTF8\r\nS: 250 8BITMIME\r\n",
       "MAIL FROM:<a@example.org> BODY=8BITMIME SMTPUTF8"},
      {"lower case", "S: 250-mx\r\nS: 250-8bitmime\r\nS: 250 smtputf8\r\n", "MAIL FROM:<a@example.org>"},
      {"after HELO", "S: 500 no\r\nC: HELO localhost\r\nS: 250 8BITMIME SMTPUTF8\r\n",
       "MAIL FROM:<a@example.org>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The expected command is the whole line, so an extra parameter or another order departs from
    // the script. greet() is not called: mail() sends the EHLO first.
    ScriptedStream peer(script({kGreeting, kEhlo, row.hello, "C: ", row.want, "\r\n", "S: 250 2.1.0 ok\r\n"}));
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    EXPECT_EQ("ok", outcome(client.mail("a@example.org")));
    EXPECT_TRUE(peer.finished());
  }
}

// Each step's accepted code, and the failure (connection closed, no QUIT) for
// a neighbouring code.
TEST(SmtpSteps, AcceptOnlyTheirCode) {
  // The dialogue up to the finished greeting, put before every row except the greeting rows, which
  // bring their own first reply.
  constexpr std::string_view kReady = "S: 220 mx\r\nC: EHLO localhost\r\nS: 250 mx\r\n";
  struct Row {
    const char* label;
    std::string script;
    std::string want;
  } rows[] = {
      {"greeting 220", "S: 220 mx\r\n", "ok"},
      {"greeting 221", "S: 221 bye\r\n", "221 bye"},
      {"greeting 554", "S: 554 no service\r\n", "554 no service"},
      {"MAIL 250", "C: MAIL FROM:<a@x>\r\nS: 250 ok\r\n", "ok"},
      {"MAIL 251", "C: MAIL FROM:<a@x>\r\nS: 251 ok\r\n", "251 ok"},
      {"MAIL 550", "C: MAIL FROM:<a@x>\r\nS: 550 5.1.0 no\r\n", "550 5.1.0 no"},
      {"RCPT 250", "C: RCPT TO:<b@y>\r\nS: 250 ok\r\n", "ok"},
      {"RCPT 251", "C: RCPT TO:<b@y>\r\nS: 251 forwarded\r\n", "ok"},
      {"RCPT 259", "C: RCPT TO:<b@y>\r\nS: 259 odd\r\n", "ok"},
      {"RCPT 260", "C: RCPT TO:<b@y>\r\nS: 260 odd\r\n", "260 odd"},
      {"RCPT 249", "C: RCPT TO:<b@y>\r\nS: 249 odd\r\n", "249 odd"},
      {"RCPT 452", "C: RCPT TO:<b@y>\r\nS: 452 full\r\n", "452 full"},
      {"DATA 354", "C: DATA\r\nS: 354 go\r\n", "ok"},
      {"DATA 250", "C: DATA\r\nS: 250 huh\r\n", "250 huh"},
      {"end of data 250", "C: DATA\r\nS: 354 go\r\nC: \r\nC: .\r\nS: 250 queued\r\n", "ok"},
      {"end of data 251", "C: DATA\r\nS: 354 go\r\nC: \r\nC: .\r\nS: 251 queued\r\n", "251 queued"},
      {"end of data 554", "C: DATA\r\nS: 354 go\r\nC: \r\nC: .\r\nS: 554-spam\r\nS: 554 really\r\n",
       "554 spam\nreally"},
      {"QUIT 221", "C: QUIT\r\nS: 221 bye\r\n", "ok"},
      {"QUIT 250", "C: QUIT\r\nS: 250 bye\r\n", "250 bye"},
      {"QUIT unanswered", "C: QUIT\r\n", "connection closed by the server while waiting for the reply to QUIT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string label = row.label;
    // rfind() with position 0 looks only at the start of the label, so this asks whether the label
    // begins with that word. The labels choose the step to run; a new row needs one that starts
    // with a known step name.
    bool greeting = label.rfind("greeting", 0) == 0;
    ScriptedStream peer(greeting ? row.script : std::string(kReady) + row.script);
    SmtpClient client(peer, "mx.example");
    Status status = client.open();
    if (!greeting) {
      ASSERT_TRUE(status.ok());
      ASSERT_TRUE(client.greet().ok());
      if (label.rfind("MAIL", 0) == 0) status = client.mail("a@x");
      // No MAIL comes before it in these rows: each step sends its command on its own, and the
      // order of the steps is up to the caller.
      if (label.rfind("RCPT", 0) == 0) status = client.rcpt("b@y");
      if (label.rfind("QUIT", 0) == 0) status = client.quit();
      if (label.rfind("DATA", 0) == 0 || label.rfind("end of data", 0) == 0) {
        Result<DataWriter> data = client.data();
        // A "DATA" row ends here and drops its writer without close(). For the accepted row the
        // connection is still expected to be open afterwards.
        status = data.ok() ? Status() : Status(data.error());
        // Nothing was written, so the wire has only an empty line and the dot line, which the
        // scripts show as "C: \r\nC: .\r\n".
        if (data.ok() && label.rfind("end of data", 0) == 0) status = data->close();
      }
    }
    EXPECT_EQ(row.want, outcome(status));
    EXPECT_TRUE(peer.finished());
    // QUIT closes the connection whatever the answer is; any other step closes it only when it
    // fails.
    EXPECT_EQ(row.want != "ok" || label.rfind("QUIT", 0) == 0, peer.closed());
  }
}

// The delivery sends RCPT per recipient and stops at the first refusal: the
// later recipients are never named and no QUIT is sent.
TEST(SmtpRcpt, FirstRefusedRecipientEndsTheTransaction) {
  ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n",
                              "C: MAIL FROM:<a@example.org>\r\nS: 250 ok\r\n"
                              "C: RCPT TO:<one@example.net>\r\nS: 251 will forward\r\n"
                              "C: RCPT TO:<two@example.net>\r\nS: 550 5.1.1 no such user\r\n"}));
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  ASSERT_TRUE(client.mail("a@example.org").ok());
  // Starts as success and takes the outcome of the last rcpt() made, so after the loop it holds
  // the refusal of the second recipient.
  Status failure;
  for (const char* to : {"one@example.net", "two@example.net", "three@example.net"}) {
    failure = client.rcpt(to);
    // A Status is true on success, so this leaves the loop at the first refusal and the third
    // address is never passed to the client.
    if (!failure) break;
  }
  EXPECT_EQ("550 5.1.1 no such user", outcome(failure));
  EXPECT_TRUE(peer.finished());
  // The failed step closed the connection itself, once; the test makes no closing call.
  EXPECT_EQ(1, peer.closes());
  EXPECT_EQ(std::string::npos, peer.received().find("three")) << peer.received();
  EXPECT_EQ(std::string::npos, peer.received().find("QUIT")) << peer.received();
}

// Reads one byte at a time from a scripted peer: every reply split across
// reads at every place.
class OneByteReads final : public Stream {
 public:
  explicit OneByteReads(ScriptedStream& peer) : peer_(peer) {}
  Result<std::size_t> readSome(char* data, std::size_t, const Deadline& deadline) override {
    return peer_.readSome(data, 1, deadline);
  }
  Status writeAll(std::string_view bytes, const Deadline& deadline) override { return peer_.writeAll(bytes, deadline); }
  Status startTls(const TlsSettings& settings, const Deadline& deadline) override {
    return peer_.startTls(settings, deadline);
  }
  bool secure() const override { return peer_.secure(); }
  Status close() override { return peer_.close(); }

 private:
  ScriptedStream& peer_;
};

// The envelope MAIL, RCPT a, b, c and DATA, answered by `replies` in order
// (a failure may be followed by the replies a server gives to the commands
// after it), then `tail` ("" for a close). Pipelined, the five commands go
// in one write and the replies are read together or a byte at a time;
// without PIPELINING the dialogue is today's, the commands after the failing
// reply never sent. Every way gives the same outcome; after a failure the
// connection is closed without QUIT and nothing of the message is sent, even
// where DATA got 354.
TEST(SmtpPipelining, EnvelopeOutcomesAreThoseOfTheDialogueWithout) {
  const std::vector<std::string> lines = {"MAIL FROM:<s@example.org>\r\n", "RCPT TO:<a@example.net>\r\n",
                                          "RCPT TO:<b@example.net>\r\n", "RCPT TO:<c@example.net>\r\n",
                                          "DATA\r\n"};
  const std::string ok = "250 ok\r\n";
  SmtpLimits limits;
  limits.mail = limits.rcpt = limits.dataInitiation = 20ms;
  struct Row {
    const char* label;
    std::vector<std::string> replies;
    std::string tail;
    std::size_t last;  // the last command sent without PIPELINING
    std::string want;
  } rows[] = {
      {"all accepted", {ok, ok, "251 will forward\r\n", "259 odd but fine\r\n", "354 go\r\n"}, "", 4, "ok"},
      {"MAIL refused, DATA got 354", {"550 5.7.1 not you\r\n", "503 a\r\n", "503 b\r\n", "503 c\r\n", "354 go\r\n"},
       "", 0, "550 5.7.1 not you"},
      {"first RCPT refused, DATA got 354", {ok, "550 5.1.1 no a\r\n", ok, ok, "354 go\r\n"}, "", 1, "550 5.1.1 no a"},
      {"middle RCPT refused, DATA got 354", {ok, ok, "450-4.2.0 greylisted\r\n450 come back\r\n", ok, "354 go\r\n"},
       "", 2, "450 4.2.0 greylisted\ncome back"},
      {"last RCPT refused", {ok, ok, ok, "452 4.5.3 too many\r\n", "554 5.5.1 no valid recipients\r\n"}, "", 3,
       "452 4.5.3 too many"},
      {"RCPT 260 is no success", {ok, "260 odd\r\n", ok, ok, "354 go\r\n"}, "", 1, "260 odd"},
      {"DATA refused", {ok, ok, ok, ok, "554 5.5.1 no\r\n"}, "", 4, "554 5.5.1 no"},
      {"421 in the group", {ok, "421 4.3.2 shutting down\r\n"}, "", 1, "421 4.3.2 shutting down"},
      {"closed after MAIL's reply", {ok}, "", 1, "connection closed by the server while waiting for the reply to RCPT"},
      {"closed within a reply", {ok, ok, "250-b\r\n"}, "", 2,
       "connection closed by the server while waiting for the reply to RCPT"},
      {"closed before DATA's reply", {ok, ok, ok, ok}, "", 4,
       "connection closed by the server while waiting for the reply to DATA"},
      {"silent after MAIL's reply", {ok}, "STALL\n", 1, "timed out waiting for the reply to RCPT"},
      {"silent before DATA's reply", {ok, ok, ok, ok}, "STALL\n", 4, "timed out waiting for the reply to DATA"},
      {"malformed reply", {ok, "25\r\n", ok}, "", 1, "short response: 25"},
      {"reply line too long", {ok, "550 " + std::string(70000, 'x') + "\r\n"}, "", 1,
       "reply to RCPT too long: more than 65536 bytes in one line"},
  };
  const std::vector<std::string> to = {"a@example.net", "b@example.net", "c@example.net"};
  for (const Row& row : rows) {
    const bool accepted = row.want == "ok";
    // Without PIPELINING: each command, then its reply, up to the failing one.
    std::string alternating = script({kGreeting, kEhlo, "S: 250 mx\r\n"});
    for (std::size_t i = 0; i <= row.last; ++i) {
      alternating += "C: " + lines[i];
      if (i < row.replies.size()) alternating += scriptLines("S: ", row.replies[i]);
    }
    alternating += row.tail;
    std::string allReplies;
    for (const std::string& reply : row.replies) allReplies += reply;
    const std::string group = lines[0] + lines[1] + lines[2] + lines[3] + lines[4];
    const std::string pipelined = script({kGreeting, kEhlo, "S: 250-mx\r\nS: 250 PIPELINING\r\n",
                                          scriptLines("C: ", group), scriptLines("S: ", allReplies), row.tail});
    const std::string message = accepted ? "C: hi\r\nC: .\r\n" : "";
    for (int way = 0; way < 3; ++way) {
      SCOPED_TRACE(std::string(row.label) + (way == 0 ? ", not pipelined" : way == 1 ? ", pipelined" : ", pipelined, a byte a read"));
      const std::string end = way == 0 ? message + "S: 250 queued\r\nC: QUIT\r\nS: 221 bye\r\n"
                                       : message + "C: QUIT\r\nS: 250 queued\r\nS: 221 bye\r\n";
      ScriptedStream peer(way == 0 ? alternating + (accepted ? end : "") : pipelined + (accepted ? end : ""));
      OneByteReads trickle(peer);
      Stream& stream = way == 2 ? static_cast<Stream&>(trickle) : peer;
      SmtpClient client(stream, "mx.example", limits);
      ASSERT_TRUE(client.open().ok());
      Result<DataWriter> data = client.openTransaction("s@example.org", to);
      Status status = data ? Status() : Status(data.error());
      if (data) {
        ASSERT_TRUE(data->write("hi\r\n").ok());
        status = data->close();
        if (status) status = client.quit();
      }
      EXPECT_EQ(row.want, outcome(status));
      EXPECT_EQ(1, peer.closes());
      if (way == 0) {
        std::string sent = "EHLO localhost\r\n";
        for (std::size_t i = 0; i <= row.last; ++i) sent += lines[i];
        if (accepted) sent += "hi\r\n.\r\nQUIT\r\n";
        EXPECT_EQ(sent, peer.received());
        continue;
      }
      // Greeting, EHLO, the envelope in one write, and the message with QUIT.
      ASSERT_GE(peer.writes().size(), 2u);
      EXPECT_EQ(group.size(), peer.writes()[1]);
      if (accepted) {
        EXPECT_TRUE(peer.finished());
        EXPECT_EQ((std::vector<std::size_t>{16, group.size(), std::string("hi\r\n.\r\nQUIT\r\n").size()}),
                  peer.writes());
      } else {
        EXPECT_EQ(2u, peer.writes().size()) << peer.received();
        EXPECT_TRUE(peer.received().ends_with(group)) << "no message, no terminating line, no QUIT";
      }
    }
  }
}

// A server that answers each command line as it arrives, and checks that the
// commands the client has sent and whose replies it has not read yet fit in
// 4096 bytes (or are one command): more could leave both sides blocked in
// writing. A client that waits for a reply to nothing fails the test.
class AnsweringStream final : public Stream {
 public:
  AnsweringStream() { answer(0, "220 mx\r\n"); }
  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline&) override {
    if (pending_.empty()) {
      ADD_FAILURE() << "the client waits for a reply to a command it has not sent";
      return makeError("nothing to read");
    }
    auto& [line, reply] = pending_.front();
    std::size_t count = std::min(size, reply.size());
    reply.copy(data, count);
    reply.erase(0, count);
    if (reply.empty()) {
      unanswered_ -= line;
      pending_.erase(pending_.begin());
    }
    return count;
  }
  Status writeAll(std::string_view bytes, const Deadline&) override {
    ++writes_;
    received_.append(bytes);
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
      const std::string_view line = bytes.substr(0, end + 1);
      answer(line.size(), line.starts_with("EHLO") ? "250-mx\r\n250 PIPELINING\r\n"
                          : line.starts_with("DATA") ? "354 go\r\n" : "250 ok\r\n");
    }
    EXPECT_TRUE(unanswered_ <= 4096 || pending_.size() == 1) << unanswered_ << " bytes unanswered";
    return {};
  }
  Status startTls(const TlsSettings&, const Deadline&) override { return {}; }
  bool secure() const override { return false; }
  Status close() override { return {}; }
  const std::string& received() const { return received_; }
  int writes() const { return writes_; }

 private:
  void answer(std::size_t line, std::string reply) {
    unanswered_ += line;
    pending_.emplace_back(line, std::move(reply));
  }
  std::vector<std::pair<std::size_t, std::string>> pending_;  // line size, reply bytes left
  std::size_t unanswered_ = 0;
  std::string received_;
  int writes_ = 0;
};

// Many recipients go in groups that each fit in 4096 bytes, the replies of
// one group read before the next is sent; an address longer than that goes
// in a group of its own. The commands are those of the dialogue without
// PIPELINING, in the same order.
TEST(SmtpPipelining, GroupsFitTheWindow) {
  for (std::size_t longest : {std::size_t{20}, std::size_t{5000}}) {
    SCOPED_TRACE(longest);
    std::vector<std::string> to;
    std::string commands = "EHLO localhost\r\nMAIL FROM:<s@example.org>\r\n";
    for (int i = 0; i < 400; ++i) {
      to.push_back(i == 200 ? std::string(longest, 'x') + "@example.net" : "r" + std::to_string(i) + "@example.net");
      commands += "RCPT TO:<" + to.back() + ">\r\n";
    }
    commands += "DATA\r\n";
    AnsweringStream server;
    SmtpClient client(server, "mx.example");
    ASSERT_TRUE(client.open().ok());
    Result<DataWriter> data = client.openTransaction("s@example.org", to);
    ASSERT_TRUE(data.ok()) << data.error().message;
    EXPECT_EQ(commands, server.received());
    // About 10,000 bytes of commands: three groups at least, and far fewer
    // writes than commands.
    EXPECT_GE(server.writes(), 1 + 3);
    EXPECT_LE(server.writes(), 1 + 6);
  }
}

// Pipelined, the terminating line and QUIT go in one write, and the replies
// come together; the 250 alone decides the message's fate, and QUIT's reply
// is read as such.
TEST(SmtpPipelining, QuitGoesWithTheTerminatingLine) {
  struct Row {
    const char* label;
    std::string replies;
    std::string wantClose;
    std::string wantQuit;
  } rows[] = {
      {"both together", "S: 250 queued\r\nS: 221 bye\r\n", "ok", "ok"},
      {"closed after the 250", "S: 250 queued\r\n", "ok",
       "connection closed by the server while waiting for the reply to QUIT"},
      {"QUIT refused", "S: 250 queued\r\nS: 500 what\r\n", "ok", "500 what"},
      {"message refused", "S: 554 5.7.1 spam\r\nS: 221 bye\r\n", "554 5.7.1 spam", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250-mx\r\nS: 250 PIPELINING\r\n",
                                "C: MAIL FROM:<a@x>\r\nC: RCPT TO:<b@y>\r\nC: DATA\r\n"
                                "S: 250 ok\r\nS: 250 ok\r\nS: 354 go\r\n"
                                "C: hi\r\nC: .\r\nC: QUIT\r\n",
                                row.replies}));
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    const std::vector<std::string> to = {"b@y"};
    Result<DataWriter> data = client.openTransaction("a@x", to);
    ASSERT_TRUE(data.ok()) << data.error().message;
    ASSERT_TRUE(data->write("hi").ok());
    EXPECT_EQ(row.wantClose, outcome(data->close()));
    if (!row.wantQuit.empty()) {
      EXPECT_EQ(row.wantQuit, outcome(client.quit()));
    }
    EXPECT_EQ(13u, peer.writes().back()) << "hi, the terminating line and QUIT in one write";
    EXPECT_EQ(1, peer.closes());
  }
}

// A server that refuses and closes before it has read all that was sent to
// it breaks the client's write while its reply waits to be read: the reply,
// where a whole one is there, is the failure, in the text of a refusal at the
// end of the data; otherwise the write's own failure. Either way the
// connection is closed and nothing more is sent.
TEST(SmtpFailedWrite, ReportsTheRefusalTheServerSentBefore) {
  const std::string block(70000, 'x');  // more than a plain block: a write within the data
  const std::string reset = "write to scripted peer: connection reset by peer";
  const std::string pipelined = "S: 250-mx\r\nS: 250 PIPELINING\r\n";
  struct Row {
    const char* label;
    std::string ehlo;
    std::string dialogue;  // after the EHLO reply
    std::string step;      // "data", "close", "MAIL", "envelope"
    std::string want;
  } rows[] = {
      {"refused within the data", "S: 250 mx\r\n",
       "C: DATA\r\nS: 354 go\r\nRESET\nS: 552 5.3.4 message too big\r\n", "data",
       "552 5.3.4 message too big"},
      {"refused in two lines within the data", "S: 250 mx\r\n",
       "C: DATA\r\nS: 354 go\r\nRESET\nS: 552-5.3.4 too big\r\nS: 552 for us\r\n", "data",
       "552 5.3.4 too big\nfor us"},
      {"reset within the data, nothing sent", "S: 250 mx\r\n", "C: DATA\r\nS: 354 go\r\nRESET\n", "data", reset},
      {"reset within the data, half a reply", "S: 250 mx\r\n",
       "C: DATA\r\nS: 354 go\r\nRESET\nS: 552 5.3.4 too b", "data", reset},
      {"reset within the data, a malformed reply", "S: 250 mx\r\n",
       "C: DATA\r\nS: 354 go\r\nRESET\nS: 55\r\n", "data", reset},
      {"reset within the data, the server silent", "S: 250 mx\r\n",
       "C: DATA\r\nS: 354 go\r\nRESET\nSTALL\n", "data", reset},
      {"refused before the terminating line", "S: 250 mx\r\n",
       "C: DATA\r\nS: 354 go\r\nRESET\nS: 552 5.3.4 message too big\r\n", "close", "552 5.3.4 message too big"},
      {"421 before MAIL", "S: 250 mx\r\n", "RESET\nS: 421 4.3.2 shutting down\r\n", "MAIL",
       "421 4.3.2 shutting down"},
      {"a late positive reply before MAIL", "S: 250 mx\r\n", "RESET\nS: 250 ok\r\n", "MAIL", reset},
      {"421 before the envelope", pipelined, "RESET\nS: 421 4.3.2 shutting down\r\n", "envelope",
       "421 4.3.2 shutting down"},
      {"the first refusal among the envelope's replies", pipelined,
       "C: MAIL FROM:<a@x>\r\nRESET\nS: 250 ok\r\nS: 550 5.1.1 no b\r\nS: 354 go\r\n", "envelope",
       "550 5.1.1 no b"},
      {"the envelope's replies all positive", pipelined,
       "C: MAIL FROM:<a@x>\r\nRESET\nS: 250 ok\r\nS: 250 ok\r\n", "envelope", reset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptedStream peer(script({kGreeting, kEhlo, row.ehlo, row.dialogue}));
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    ASSERT_TRUE(client.greet().ok());
    Status status;
    if (row.step == "MAIL") {
      status = client.mail("a@x");
    } else if (row.step == "envelope") {
      const std::vector<std::string> to = {"b@y"};
      Result<DataWriter> data = client.openTransaction("a@x", to);
      status = data ? Status() : Status(data.error());
    } else {
      Result<DataWriter> data = client.data();
      ASSERT_TRUE(data.ok()) << data.error().message;
      status = data->write(row.step == "data" ? block : "xxxx");
      if (row.step == "close") {
        ASSERT_TRUE(status.ok());
        status = data->close();
      }
    }
    EXPECT_EQ(row.want, outcome(status));
    EXPECT_EQ(1, peer.closes());
  }
}

// The same through the greeting: a refusal instead of the reply to EHLO ends
// the greeting with it, without HELO, as the connection is gone.
TEST(SmtpFailedWrite, RefusalBeforeEhloEndsTheGreeting) {
  ScriptedStream peer(script({kGreeting, "RESET\n", "S: 421 4.7.0 too many connections\r\n"}));
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  EXPECT_EQ("421 4.7.0 too many connections", outcome(client.greet()));
  EXPECT_EQ("EHLO localhost\r\n", peer.received());
  EXPECT_EQ(1, peer.closes());
}

// Security: an address must not smuggle a second command into the dialogue.
TEST(SmtpMail, LineBreakInAnAddressIsRefusedBeforeSending) {
  // Covers CR LF, a lone LF and a lone CR at the very end, since each of them could end the
  // command line early.
  for (std::string_view address : {"a@x\r\nRCPT TO:<b@y>", "a@x\nDATA", "a@x\r"}) {
    SCOPED_TRACE(address);
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n"}));
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    ASSERT_TRUE(client.greet().ok());
    // The text comes from the client and not from a reply: the script holds no MAIL line, so
    // nothing may reach the server before the refusal.
    EXPECT_EQ("smtp: A line must not contain CR or LF", outcome(client.mail(address)));
    EXPECT_TRUE(peer.closed());

    // RCPT needs a second connection, because the refused mail() has closed the first one.
    ScriptedStream rcptPeer(script({kGreeting, kEhlo, "S: 250 mx\r\nC: MAIL FROM:<a@x>\r\nS: 250 ok\r\n"}));
    SmtpClient rcptClient(rcptPeer, "mx.example");
    ASSERT_TRUE(rcptClient.open().ok());
    ASSERT_TRUE(rcptClient.mail("a@x").ok());
    EXPECT_EQ("smtp: A line must not contain CR or LF", outcome(rcptClient.rcpt(address)));
    EXPECT_TRUE(rcptPeer.finished()) << "nothing more was sent";
    EXPECT_TRUE(rcptPeer.closed());
  }
}

TEST(SmtpStartTls, SwitchesAndTheSecondEhloDecides) {
  ScriptedStream peer(script({kGreeting, kEhlo,
                              "S: 250-mx\r\nS: 250-STARTTLS\r\nS: 250 8BITMIME\r\n"
                              "C: STARTTLS\r\n"
                              // Bytes sent ahead of the handshake arrive in plain text and
                              // must not be taken as the answer to the EHLO under TLS.
                              "S: 220 go ahead\r\nS: 250-injected\r\nS: 250 AUTH=INJECTED\r\n"
                              "TLS\n",
                              kEhlo, "S: 250-mx\r\nS: 250 AUTH PLAIN\r\n"}));
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  ASSERT_TRUE(client.greet().ok());
  ASSERT_TRUE(client.hasExtension("STARTTLS"));
  EXPECT_FALSE(client.secure());
  // Covers the whole switch: the STARTTLS command, the handshake and the second EHLO. When it
  // returns, the extension table is already the one received under TLS.
  ASSERT_EQ("ok", outcome(client.startTls()));
  EXPECT_TRUE(client.secure());
  // The name given to the client when it was made is the one handed to the handshake.
  EXPECT_EQ("mx.example", peer.tlsServerName());
  // This keyword comes only from the reply under TLS. Had the injected lines been kept, they would
  // have been read as the reply to the second EHLO.
  EXPECT_TRUE(client.hasExtension("AUTH"));
  EXPECT_FALSE(client.hasExtension("8BITMIME")) << "the new table replaces the first";
  EXPECT_FALSE(client.hasExtension("STARTTLS"));
  EXPECT_TRUE(peer.finished());
}

TEST(SmtpStartTls, FailuresEndTheOperation) {
  struct Row {
    const char* label;
    std::string afterStartTls;
    std::string want;
  } rows[] = {
      {"refused", "S: 454 4.7.0 not now\r\n", "454 4.7.0 not now"},
      {"second EHLO refused, no HELO", "S: 220 go\r\nTLS\nC: EHLO localhost\r\nS: 502 no\r\n", "502 no"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptedStream peer(
        script({kGreeting, kEhlo, "S: 250-mx\r\nS: 250 STARTTLS\r\nC: STARTTLS\r\n", row.afterStartTls}));
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    // Called right after open(), so it does the first greeting too. Under TLS a refused EHLO is
    // final: the script has no HELO, and the outcome is the text of the refusal.
    EXPECT_EQ(row.want, outcome(client.startTls()));
    EXPECT_TRUE(peer.finished());
    EXPECT_TRUE(peer.closed());
  }
}

// One AUTH exchange per row, after a greeting whose EHLO reply offers AUTH
// LOGIN, with the credentials "user@example.org" and "s3cret-pw".
struct AuthRow {
  const char* label;
  // Whether the stream counts as encrypted from the start, with no STARTTLS in the dialogue.
  bool tls;
  // The name the client was given for the server. Without TLS it also decides whether the password
  // may be sent at all.
  std::string serverName;
  // The server the credentials are meant for. Where it differs from serverName the mechanism
  // refuses with "wrong host name", even under TLS.
  std::string host;
  std::string dialogue;  // after the greeting step
  // "ok" or the failure text. The two refusals made by the mechanism itself are recognised by this
  // text, so changing their wording means changing the check on AUTH as well.
  std::string want;
};

using MakeMechanism = std::function<std::unique_ptr<SaslMechanism>(const std::string& host)>;

// Runs each row with a mechanism made for the row's host: the outcome, the
// whole dialogue, the connection closed on failure, none of `secrets` in a
// failure text, and no AUTH at all where the mechanism refuses the server.
void expectAuthOutcomes(const std::vector<AuthRow>& rows, const MakeMechanism& make,
                        std::initializer_list<std::string_view> secrets) {
  for (const AuthRow& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250-mx\r\nS: 250 AUTH LOGIN\r\n", row.dialogue}), row.tls);
    SmtpClient client(peer, row.serverName);
    ASSERT_TRUE(client.open().ok());
    std::unique_ptr<SaslMechanism> mechanism = make(row.host);
    Status status = client.authenticate(*mechanism);
    EXPECT_EQ(row.want, outcome(status));
    EXPECT_TRUE(peer.finished()) << peer.received();
    EXPECT_EQ(row.want != "ok", peer.closed());
    if (!status.ok()) {
      for (std::string_view secret : secrets) EXPECT_EQ(std::string::npos, status.error().message.find(secret));
    }
    if (row.want == "unencrypted connection" || row.want == "wrong host name" ||
        row.want.ends_with("holds a control character")) {
      EXPECT_EQ(std::string::npos, peer.received().find("AUTH")) << "the credentials are never sent";
    }
  }
}

// The credentials "user@example.org" and "s3cret-pw", in PLAIN's form.
template <typename Mechanism>
void expectAuthOutcomes(const std::vector<AuthRow>& rows) {
  expectAuthOutcomes(
      rows,
      [](const std::string& host) {
        return std::make_unique<Mechanism>(PlainCredentials{"", "user@example.org", SecretString("s3cret-pw"), host});
      },
      {"s3cret-pw", "czNjcmV0LXB3"});
}

// AUTH PLAIN outcomes with the exact lines the server receives. The initial
// response is base64 of "\0user@example.org\0s3cret-pw".
TEST(SmtpAuth, PlainOutcomes) {
  const std::string authLine = "C: AUTH PLAIN AHVzZXJAZXhhbXBsZS5vcmcAczNjcmV0LXB3\r\n";
  // After a refusal or a challenge it cannot answer, the client cancels with "*" and then says
  // QUIT. Whatever the server replies to these two, the first failure remains the outcome. A
  // malformed reply is different: the connection is closed at once, so that row does without these
  // lines.
  const std::string cancel = "C: *\r\nS: 501 cancelled\r\nC: QUIT\r\nS: 221 bye\r\n";
  const std::vector<AuthRow> rows = {
      {"accepted under TLS", true, "mx.example", "mx.example", authLine + "S: 235 2.7.0 ok\r\n", "ok"},
      {"accepted on plain localhost", false, "localhost", "localhost", authLine + "S: 235 ok\r\n", "ok"},
      {"accepted on plain 127.0.0.1", false, "127.0.0.1", "127.0.0.1", authLine + "S: 235 ok\r\n", "ok"},
      {"accepted on plain ::1", false, "::1", "::1", authLine + "S: 235 ok\r\n", "ok"},
      {"plain remote server", false, "mx.example", "mx.example", "C: QUIT\r\nS: 221 bye\r\n",
       "unencrypted connection"},
      {"plain name that only looks local", false, "localhost.", "localhost.", "C: QUIT\r\nS: 221 bye\r\n",
       "unencrypted connection"},
      {"other host", true, "mx.example", "other.example", "C: QUIT\r\nS: 221 bye\r\n", "wrong host name"},
      {"refusal, QUIT refused too", true, "mx.example", "other.example", "C: QUIT\r\nS: 500 what\r\n",
       "wrong host name"},
      {"535", true, "mx.example", "mx.example", authLine + "S: 535 5.7.8 bad credentials\r\n" + cancel,
       "535 5.7.8 bad credentials"},
      {"334 challenge", true, "mx.example", "mx.example", authLine + "S: 334 VXNlcm5hbWU6\r\n" + cancel,
       "unexpected server challenge"},
      {"334 empty challenge", true, "mx.example", "mx.example", authLine + "S: 334 \r\n" + cancel,
       "unexpected server challenge"},
      {"334 not base64", true, "mx.example", "mx.example", authLine + "S: 334 VXNl*m5h\r\n" + cancel,
       "illegal base64 data at input byte 4"},
      {"cancel and QUIT answered oddly", true, "mx.example", "mx.example",
       authLine + "S: 454 later\r\nC: *\r\nS: 250 what\r\nC: QUIT\r\nS: 9\r\n", "454 later"},
      {"malformed reply", true, "mx.example", "mx.example", authLine + "S: 23\r\n", "short response: 23"},
  };
  expectAuthOutcomes<PlainAuth>(rows);
}

// AUTH LOGIN at every step, with the exact lines the server receives: the user
// name answers the first 334 and the password the second, whatever their
// texts; every refusal and failure is PLAIN's.
TEST(SmtpAuth, LoginOutcomes) {
  const std::string user = "C: dXNlckBleGFtcGxlLm9yZw==\r\n";  // user@example.org
  const std::string secret = "C: czNjcmV0LXB3\r\n";             // s3cret-pw
  // The two parts build on each other: the first ends with the user name sent, the second adds the
  // next challenge and the password. A row can thus put a refusal after any step.
  const std::string askUser = "C: AUTH LOGIN\r\nS: 334 VXNlcm5hbWU6\r\n" + user;
  const std::string askBoth = askUser + "S: 334 UGFzc3dvcmQ6\r\n" + secret;
  const std::string cancel = "C: *\r\nS: 501 cancelled\r\nC: QUIT\r\nS: 221 bye\r\n";
  // Challenges are not decoded, so plain "Username:" and empty ones are answered too; only their
  // order counts. A 235 straight after the user name is a success and the password is never sent.
  // A third 334 finds nothing left to answer and is cancelled like a challenge to PLAIN.
  const std::vector<AuthRow> rows = {
      {"accepted under TLS", true, "mx.example", "mx.example", askBoth + "S: 235 2.7.0 ok\r\n", "ok"},
      {"accepted on plain localhost", false, "localhost", "localhost", askBoth + "S: 235 ok\r\n", "ok"},
      {"accepted on plain ::1", false, "::1", "::1", askBoth + "S: 235 ok\r\n", "ok"},
      {"challenges that are not base64", true, "mx.example", "mx.example",
       "C: AUTH LOGIN\r\nS: 334 Username:\r\n" + user + "S: 334 Password:\r\n" + secret + "S: 235 ok\r\n", "ok"},
      {"empty challenges", true, "mx.example", "mx.example",
       "C: AUTH LOGIN\r\nS: 334 \r\n" + user + "S: 334 \r\n" + secret + "S: 235 ok\r\n", "ok"},
      {"accepted before the password is asked for", true, "mx.example", "mx.example", askUser + "S: 235 ok\r\n",
       "ok"},
      {"plain remote server", false, "mx.example", "mx.example", "C: QUIT\r\nS: 221 bye\r\n",
       "unencrypted connection"},
      {"other host", true, "mx.example", "other.example", "C: QUIT\r\nS: 221 bye\r\n", "wrong host name"},
      {"AUTH LOGIN refused", true, "mx.example", "mx.example",
       "C: AUTH LOGIN\r\nS: 504 5.7.4 Unrecognized authentication type\r\n" + cancel,
       "504 5.7.4 Unrecognized authentication type"},
      {"user name refused", true, "mx.example", "mx.example", askUser + "S: 535 5.7.8 no such user\r\n" + cancel,
       "535 5.7.8 no such user"},
      {"password refused", true, "mx.example", "mx.example", askBoth + "S: 535 5.7.8 bad credentials\r\n" + cancel,
       "535 5.7.8 bad credentials"},
      {"two-line refusal", true, "mx.example", "mx.example", askBoth + "S: 535-5.7.8 bad\r\nS: 535 try later\r\n" + cancel,
       "535 5.7.8 bad\ntry later"},
      {"third challenge", true, "mx.example", "mx.example", askBoth + "S: 334 TW9yZTo=\r\n" + cancel,
       "unexpected server challenge"},
      {"malformed reply to the password", true, "mx.example", "mx.example", askBoth + "S: 23\r\n",
       "short response: 23"},
      {"closed after the user name", true, "mx.example", "mx.example", askUser,
       "connection closed by the server while waiting for the reply to AUTH"},
  };
  expectAuthOutcomes<LoginAuth>(rows);
}

TEST(SmtpAuth, EmptyPasswordKeepsBothSeparators) {
  // The initial response is the six bytes zero, "user", zero, which are two full base64 groups,
  // AHVz and ZXIA. Leaving out the second separator because nothing follows it would change the
  // last group.
  ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n", "C: AUTH PLAIN AHVzZXIA\r\nS: 235 ok\r\n"}),
                      true);
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  PlainAuth plain({"", "user", SecretString(), "mx.example"});
  EXPECT_EQ("ok", outcome(client.authenticate(plain)));
  EXPECT_TRUE(peer.finished());
}

// The OAuth credentials of the tables below: "user@example.org" with this
// token, for a server on port 587.
constexpr std::string_view kToken = "ya29.a0-Tok_en~/+";

template <typename Mechanism>
MakeMechanism makeOAuth(std::string user = "user@example.org", std::string token = std::string(kToken),
                        std::uint16_t port = 587) {
  return [=](const std::string& host) {
    return std::make_unique<Mechanism>(OAuthCredentials{user, SecretString(token), host, port});
  };
}

std::string bearerResponse(std::string_view host) {
  return "n,a=user@example.org,\x01host=" + std::string(host) + "\x01port=587\x01" "auth=Bearer " +
         std::string(kToken) + "\x01\x01";
}
std::string xoauth2Response() { return "user=user@example.org\x01" "auth=Bearer " + std::string(kToken) + "\x01\x01"; }

// A 334 challenge that carries `json`, as both OAuth mechanisms' errors do.
std::string errorChallenge(std::string_view json) { return "S: 334 " + encodeBase64(json) + "\r\n"; }

constexpr std::string_view kCancel = "C: *\r\nS: 501 cancelled\r\nC: QUIT\r\nS: 221 bye\r\n";

// OAUTHBEARER with the exact lines the server receives: the initial response,
// the error challenge answered with the dummy response 0x01 ("AQ=="), and the
// final refusal shown with the status the challenge gave.
TEST(SmtpAuth, OAuthBearerOutcomes) {
  auto authLine = [](std::string_view host) {
    return "C: AUTH OAUTHBEARER " + encodeBase64(bearerResponse(host)) + "\r\n";
  };
  const std::string remote = authLine("mx.example");
  const std::string error =
      errorChallenge(R"({"status":"invalid_token","scope":"https://mail.google.com/"})") + "C: AQ==\r\n";
  const std::string cancel(kCancel);
  const std::vector<AuthRow> rows = {
      {"accepted under TLS", true, "mx.example", "mx.example", remote + "S: 235 2.7.0 ok\r\n", "ok"},
      {"accepted on plain localhost", false, "localhost", "localhost", authLine("localhost") + "S: 235 ok\r\n", "ok"},
      {"accepted on plain ::1", false, "::1", "::1", authLine("::1") + "S: 235 ok\r\n", "ok"},
      {"plain remote server", false, "mx.example", "mx.example", "C: QUIT\r\nS: 221 bye\r\n",
       "unencrypted connection"},
      {"other host", true, "mx.example", "other.example", "C: QUIT\r\nS: 221 bye\r\n", "wrong host name"},
      {"error challenge, then 535", true, "mx.example", "mx.example",
       remote + error + "S: 535 5.7.8 Authentication failed\r\n" + cancel,
       "535 5.7.8 Authentication failed (token status: invalid_token)"},
      {"error challenge, then 550 of two lines", true, "mx.example", "mx.example",
       remote + error + "S: 550-5.7.1 no\r\nS: 550 not here\r\n" + cancel,
       "550 5.7.1 no\nnot here (token status: invalid_token)"},
      {"refused without a challenge", true, "mx.example", "mx.example",
       remote + "S: 535 5.7.3 Authentication unsuccessful\r\n" + cancel, "535 5.7.3 Authentication unsuccessful"},
      {"status that would drive the terminal", true, "mx.example", "mx.example",
       remote + errorChallenge("{\"status\":\"x\x1b[2J\"}") + "C: AQ==\r\nS: 535 no\r\n" + cancel,
       "535 no (token status: x\\x1b[2J)"},
      {"second challenge", true, "mx.example", "mx.example", remote + error + "S: 334 \r\n" + cancel,
       "unexpected server challenge"},
      {"challenge not base64", true, "mx.example", "mx.example", remote + "S: 334 eyJz*\r\n" + cancel,
       "illegal base64 data at input byte 4"},
  };
  expectAuthOutcomes(rows, makeOAuth<OAuthBearerAuth>(), {kToken, encodeBase64(bearerResponse("mx.example"))});
}

// XOAUTH2 likewise; its error challenge is answered with an empty line.
TEST(SmtpAuth, XOAuth2Outcomes) {
  const std::string authLine = "C: AUTH XOAUTH2 " + encodeBase64(xoauth2Response()) + "\r\n";
  const std::string error =
      errorChallenge(R"({"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"})") + "C: \r\n";
  const std::string cancel(kCancel);
  const std::vector<AuthRow> rows = {
      {"accepted under TLS", true, "mx.example", "mx.example", authLine + "S: 235 2.7.0 Accepted\r\n", "ok"},
      {"accepted on plain 127.0.0.1", false, "127.0.0.1", "127.0.0.1", authLine + "S: 235 ok\r\n", "ok"},
      {"plain remote server", false, "mx.example", "mx.example", "C: QUIT\r\nS: 221 bye\r\n",
       "unencrypted connection"},
      {"other host", true, "mx.example", "other.example", "C: QUIT\r\nS: 221 bye\r\n", "wrong host name"},
      {"error challenge, then 535", true, "mx.example", "mx.example",
       authLine + error + "S: 535-5.7.8 Username and Password not accepted.\r\nS: 535 5.7.8 Learn more\r\n" + cancel,
       "535 5.7.8 Username and Password not accepted.\n5.7.8 Learn more (token status: 400)"},
      {"refused without a challenge", true, "mx.example", "mx.example",
       authLine + "S: 550 5.7.30 Basic authentication is not supported for Client Submission\r\n" + cancel,
       "550 5.7.30 Basic authentication is not supported for Client Submission"},
      {"second challenge", true, "mx.example", "mx.example", authLine + error + "S: 334 e30=\r\n" + cancel,
       "unexpected server challenge"},
  };
  expectAuthOutcomes(rows, makeOAuth<XOAuth2Auth>(), {kToken, encodeBase64(xoauth2Response())});
}

// The initial responses byte for byte: the gs2 authorisation identity with
// its escapes, or none; the port pair, or none; XOAUTH2's user as it is.
TEST(SmtpAuth, OAuthInitialResponses) {
  struct Row {
    const char* label;
    MakeMechanism make;
    std::string authLine;  // the mechanism, a space and the decoded response
  };
  const std::vector<Row> rows = {
      {"authzid escaped", makeOAuth<OAuthBearerAuth>("a=b,c@example.org", "T", 465),
       "OAUTHBEARER n,a=a=3Db=2Cc@example.org,\x01host=mx.example\x01port=465\x01" "auth=Bearer T\x01\x01"},
      {"no user name: no authzid", makeOAuth<OAuthBearerAuth>("", "T", 465),
       "OAUTHBEARER n,,\x01host=mx.example\x01port=465\x01" "auth=Bearer T\x01\x01"},
      {"port 0: no port pair", makeOAuth<OAuthBearerAuth>("apikey", "T", 0),
       "OAUTHBEARER n,a=apikey,\x01host=mx.example\x01" "auth=Bearer T\x01\x01"},
      {"XOAUTH2 user unescaped", makeOAuth<XOAuth2Auth>("a=b,c", "T", 465),
       "XOAUTH2 user=a=b,c\x01" "auth=Bearer T\x01\x01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::size_t space = row.authLine.find(' ');
    const std::string line = "C: AUTH " + row.authLine.substr(0, space) + " " +
                             encodeBase64(std::string_view(row.authLine).substr(space + 1)) + "\r\n";
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n", line, "S: 235 ok\r\n"}), true);
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    EXPECT_EQ("ok", outcome(client.authenticate(*row.make("mx.example"))));
    EXPECT_TRUE(peer.finished()) << peer.received();
  }
}

// A control character in the user name or the token would break the
// response's fields: refused before AUTH, like a wrong host.
TEST(SmtpAuth, OAuthFieldsWithControlCharactersAreNotSent) {
  const std::string quit = "C: QUIT\r\nS: 221 bye\r\n";
  const std::string token = "the access token holds a control character";
  const std::string user = "the user name holds a control character";
  const std::vector<std::pair<MakeMechanism, std::string>> cases = {
      {makeOAuth<OAuthBearerAuth>("user@example.org", "s3cr\x01" "auth=x"), token},
      {makeOAuth<XOAuth2Auth>("user@example.org", "s3cr\r\nQUIT"), token},
      {makeOAuth<XOAuth2Auth>("user\x01" "auth=Bearer x", "T"), user},
      {makeOAuth<OAuthBearerAuth>("user\x7f", "T"), user},
  };
  for (const auto& [make, want] : cases) {
    expectAuthOutcomes({{want.c_str(), true, "mx.example", "mx.example", quit, want}}, make, {"s3cr"});
  }
}

// The JSON of an error challenge is the server's: its "status" member is
// found at the top level only, whatever the other members hold, and anything
// else leaves the refusal as the server wrote it.
TEST(SmtpAuth, OAuthErrorStatusIsTheTopLevelMember) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"status":"invalid_token"})", " (token status: invalid_token)"},
      {R"( { "scope" : "\"status\":\"no\"" , "status" : 401 } )", " (token status: 401)"},
      {R"({"schemes":{"status":"inner","a":["}"]},"list":[1,[2]],"status":"outer"})", " (token status: outer)"},
      {R"({"status":"with \"quotes\""})", R"( (token status: with \\"quotes\\"))"},
      {R"({"status":true})", ""},
      {R"({"status":"unterminated})", ""},
      {R"({"scope":"x"})", ""},
      {R"(["status","x"])", ""},
      {"not json at all", ""},
      {"", ""},
  };
  for (const auto& [json, note] : rows) {
    SCOPED_TRACE(json);
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n", "C: AUTH XOAUTH2 ",
                                encodeBase64(xoauth2Response()), "\r\n", errorChallenge(json), "C: \r\n",
                                "S: 535 5.7.8 refused\r\n", kCancel}),
                        true);
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    XOAuth2Auth mechanism({"user@example.org", SecretString(kToken), "mx.example", 587});
    EXPECT_EQ("535 5.7.8 refused" + note, outcome(client.authenticate(mechanism)));
    EXPECT_TRUE(peer.finished()) << peer.received();
  }
}

// An initial response that would make the AUTH line longer than 12288 octets
// waits for the server's empty challenge (RFC 4954 section 4), so a token of
// several KiB still gets through; a shorter one goes in the AUTH line.
TEST(SmtpAuth, LongTokenFollowsTheEmptyChallenge) {
  struct Row {
    std::size_t tokenSize;
    bool inLine;
    std::string afterResponse;  // the server's lines after the client's response
    std::string want;
  };
  const std::string errorThen535 =
      errorChallenge(R"({"status":"invalid_token"})") + "C: \r\nS: 535 5.7.8 no\r\n" + std::string(kCancel);
  // "AUTH XOAUTH2 " and CR LF around base64 of 36 bytes and the token: 9168
  // bytes make a line of 12287 octets, the longest that base64 allows.
  const std::vector<Row> rows = {
      {4096, true, "S: 235 ok\r\n", "ok"},
      {9168, true, "S: 235 ok\r\n", "ok"},
      {9169, false, "S: 235 ok\r\n", "ok"},
      {60000, false, "S: 235 ok\r\n", "ok"},
      {20000, false, errorThen535, "535 5.7.8 no (token status: invalid_token)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tokenSize);
    const std::string token(row.tokenSize, 'k');
    const std::string response =
        encodeBase64("user=user@example.org\x01" "auth=Bearer " + token + "\x01\x01");
    const std::string exchange = row.inLine ? "C: AUTH XOAUTH2 " + response + "\r\n"
                                            : "C: AUTH XOAUTH2\r\nS: 334 \r\nC: " + response + "\r\n";
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n", exchange, row.afterResponse}), true);
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    XOAuth2Auth mechanism({"user@example.org", SecretString(token), "mx.example", 587});
    Status status = client.authenticate(mechanism);
    EXPECT_EQ(row.want, outcome(status));
    EXPECT_TRUE(peer.finished());
    if (!status.ok()) {
      EXPECT_EQ(std::string::npos, status.error().message.find(token));
    }
    EXPECT_LE(peer.writes()[1], 12288u) << "the AUTH line";
  }
  // A server that does not know the mechanism refuses the bare AUTH line.
  ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n", "C: AUTH OAUTHBEARER\r\n",
                              "S: 504 5.5.4 Unrecognized authentication type\r\n", kCancel}),
                      true);
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  OAuthBearerAuth mechanism({"user@example.org", SecretString(std::string(12000, 'k')), "mx.example", 587});
  EXPECT_EQ("504 5.5.4 Unrecognized authentication type", outcome(client.authenticate(mechanism)));
  EXPECT_TRUE(peer.finished());
}

TEST(DotEncoder, EncodesEveryState) {
  // Empty data is a case of its own: it gets a CR LF before the dot line, while data that ends
  // with a line end gets only the dot line.
  struct Row {
    const char* label;
    std::string data;
    std::string want;
  } rows[] = {
      {"empty data", "", "\r\n.\r\n"},
      {"ends within a line", "a", "a\r\n.\r\n"},
      {"ends at a line start", "a\r\n", "a\r\n.\r\n"},
      {"ends after a CR", "a\r", "a\r\n.\r\n"},
      {"bare LF becomes CR LF", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"leading dot doubled", ".hidden\r\n", "..hidden\r\n.\r\n"},
      {"dot alone", "a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"data that is a dot", ".", "..\r\n.\r\n"},
      {"dot after bare LF", "a\n.\n", "a\r\n..\r\n.\r\n"},
      {"dots inside a line kept", "a.b..\r\n", "a.b..\r\n.\r\n"},
      {"CR CR LF", "a\r\r\nb", "a\r\r\r\nb\r\n.\r\n"},
      {"dot after a lone CR not doubled", "a\r.b", "a\r.b\r\n.\r\n"},
      {"CR CR at the end", "a\r\r", "a\r\r\r\n.\r\n"},
      {"empty lines", "\r\n\n\r\n", "\r\n\r\n\r\n.\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The encoder remembers where in a line it is, so each row needs a new one. For "a\r\r" the
    // first CR waits for an LF, the second is copied as an ordinary byte, and finish() adds a full
    // CR LF, which makes three CRs in a row.
    DotEncoder encoder;
    std::string out;
    encoder.encode(row.data, out);
    // Comes once, after all data: it completes the last line if needed and adds the line with the
    // single dot.
    encoder.finish(out);
    EXPECT_EQ(row.want, out);
  }
}

// A message full of dots, CRs and LFs fed in different piece sizes gives the
// bytes of the byte-by-byte rule on the wire, sent in full blocks (65536 bytes on
// a plain connection, one TLS record's 16384 under TLS) with the tail and the
// terminating line in one final write.
TEST(DataWriter, PieceSizeDoesNotChangeTheWire) {
  std::mt19937 random(7);
  // An array of characters without a closing zero byte, so sizeof is the number of choices, six.
  const char alphabet[] = {'.', '\r', '\n', 'a', 'b', ' '};
  // Encoding never shortens the data, so 200000 bytes give at least three full blocks of 65536, or
  // twelve of 16384, before the tail.
  std::string message(200000, ' ');
  for (char& c : message) c = alphabet[random() % sizeof alphabet];

  // The encoding rule byte by byte, as the protocol states it.
  std::string expected;
  // The position before the next byte. The data begins at a line start, so a dot as the very first
  // byte is doubled.
  enum { kLineStart, kInLine, kAfterCr } state = kLineStart;
  for (char c : message) {
    if (state == kLineStart && c == '.') expected += '.';
    // The byte after a CR is copied as it is: an LF completes the pair without a second CR, and
    // anything else, even a dot or another CR, is inside the line. So "\r\r\n" becomes "\r\r\r\n",
    // because the LF no longer follows a CR that waits for it.
    if (state == kAfterCr) {
      expected += c;
      state = c == '\n' ? kLineStart : kInLine;
    } else if (c == '\n') {
      expected += "\r\n";
      state = kLineStart;
    } else {
      expected += c;
      state = c == '\r' ? kAfterCr : kInLine;
    }
  }
  // Adds only what the last line still lacks: nothing, the LF after a CR, or a whole CR LF.
  // Treating the line start this way is right only because the message is not empty; the encoder
  // gives empty data a CR LF of its own.
  expected += state == kLineStart ? ".\r\n" : state == kAfterCr ? "\n.\r\n" : "\r\n.\r\n";
  struct Shape {
    bool secure;
    // The size that every write except the last must have.
    std::size_t block;
  };
  std::vector<std::pair<Shape, std::size_t>> cases;
  for (Shape shape : {Shape{false, 65536}, Shape{true, 16384}}) {
    // From single bytes up to the whole message at once; 65537 is one more than a plain block, so
    // each such piece crosses a block end.
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65537}, message.size()}) {
      cases.push_back({shape, pieceSize});
    }
  }
  for (auto [shape, pieceSize] : cases) {
    auto [secure, block] = shape;
    SCOPED_TRACE(::testing::Message() << (secure ? "TLS" : "plain") << ", pieces of " << pieceSize);
    ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\nC: DATA\r\nS: 354 go\r\n", scriptLines("C: ", expected),
                                "S: 250 queued\r\n"}), secure);
    SmtpClient client(peer, "mx.example");
    ASSERT_TRUE(client.open().ok());
    ASSERT_TRUE(client.greet().ok());
    // Taken before data(), whose command is one write of its own. The + 1 further down skips that
    // write, so only message data is compared.
    std::size_t writesBefore = peer.writes().size();
    Result<DataWriter> data = client.data();
    ASSERT_TRUE(data.ok());
    for (std::size_t at = 0; at < message.size(); at += pieceSize) {
      ASSERT_TRUE(data->write(std::string_view(message).substr(at, pieceSize)).ok());
    }
    ASSERT_EQ("ok", outcome(data->close()));
    std::vector<std::size_t> dataWrites(peer.writes().begin() + static_cast<long>(writesBefore) + 1,
                                        peer.writes().end());
    // One write for each full block and one for the tail with the dot line. An extra flush at the
    // end of a piece would raise this count.
    ASSERT_EQ(expected.size() / block + 1, dataWrites.size());
    for (std::size_t i = 0; i + 1 < dataWrites.size(); ++i) EXPECT_EQ(block, dataWrites[i]);
    // The tail is the remainder. The terminating line is part of the expected bytes, so it may not
    // go out as a separate write.
    EXPECT_EQ(expected.size() % block, dataWrites.back());
    // Full blocks may be held back by the kernel to fill segments; the tail with
    // the terminating line is a plain write, so nothing waits while the reply does.
    std::vector<bool> blocks(peer.blockWrites().begin() + static_cast<long>(writesBefore) + 1,
                             peer.blockWrites().end());
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_TRUE(blocks[i]) << i;
    EXPECT_FALSE(blocks.back());
    // The received bytes also hold the commands, so only their end, as long as the expected data,
    // is compared.
    EXPECT_EQ(expected, peer.received().substr(peer.received().size() - expected.size()));
  }
}

// Base64 lines handed over as such skip the encoder's pass and, while nothing
// waits in the buffer, its copy; the wire and the write sizes are those of
// write() for the same pieces, also where lines follow text that ends
// within a line.
TEST(DataWriter, LinesWrittenAsSuchGiveTheWireOfWrite) {
  const std::string line = std::string(76, 'Q') + "\r\n";
  // Grows to 898 lines of 78 bytes, 70044 in all, so this one piece is larger than a plain block
  // and holds several TLS blocks.
  std::string lines;
  while (lines.size() < 70000) lines += line;
  // The flag marks pieces made of whole base64 lines. The order matters: the first text has a dot
  // to double, and "no line end" leaves the writer in the middle of a line with bytes waiting when
  // the next lines arrive.
  const std::vector<std::pair<bool, std::string>> pieces = {
      {false, "Subject: x\r\n\r\n.text\r\n"}, {true, lines.substr(0, 78 * 3)}, {true, lines},
      {false, "no line end"}, {true, lines.substr(0, 78 * 700)}, {false, "\r\n"}, {true, lines},
      {true, lines.substr(0, 78)}, {false, "\r\n--end--\r\n"},
  };
  DotEncoder encoder;
  std::string expected;
  // Every piece goes through the encoder here, also the base64 lines. They have CR LF ends and no
  // dots, so it leaves them as they are, which is what allows writeLines() to skip it.
  for (const auto& piece : pieces) encoder.encode(piece.second, expected);
  encoder.finish(expected);
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    std::vector<std::string> wires;
    std::vector<std::vector<std::size_t>> writes;
    // The first round sends everything through write(), the second uses writeLines() where the
    // flag allows; the results are stored in that order and compared after the loop.
    for (bool asLines : {false, true}) {
      ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\nC: DATA\r\nS: 354 go\r\n",
                                  scriptLines("C: ", expected), "S: 250 queued\r\n"}),
                          secure);
      SmtpClient client(peer, "mx.example");
      ASSERT_TRUE(client.open().ok());
      ASSERT_TRUE(client.greet().ok());
      Result<DataWriter> data = client.data();
      ASSERT_TRUE(data.ok());
      // Taken after data(), so the DATA command is already counted and no write has to be skipped.
      const std::size_t before = peer.writes().size();
      for (const auto& [isLines, piece] : pieces) {
        ASSERT_TRUE((asLines && isLines ? data->writeLines(piece) : data->write(piece)).ok());
      }
      ASSERT_EQ("ok", outcome(data->close()));
      EXPECT_TRUE(peer.finished());
      wires.push_back(peer.received());
      writes.emplace_back(peer.writes().begin() + static_cast<long>(before), peer.writes().end());
    }
    // Compared as a condition, so a mismatch does not print two dialogues of nearly 200 KB each.
    EXPECT_TRUE(wires[0] == wires[1]);
    EXPECT_EQ(writes[0], writes[1]);
    EXPECT_TRUE(wires[1].ends_with("\r\n--end--\r\n.\r\n"));
    EXPECT_NE(std::string::npos, wires[1].find("\r\n..text\r\n"));
  }
}

TEST(SmtpCommands, EachCommandIsOneWrite) {
  ScriptedStream peer(script({kGreeting, kEhlo, "S: 250 mx\r\n", "C: MAIL FROM:<a@x>\r\nS: 250 ok\r\n",
                              "C: QUIT\r\nS: 221 bye\r\n"}));
  SmtpClient client(peer, "mx.example");
  ASSERT_TRUE(client.open().ok());
  ASSERT_TRUE(client.mail("a@x").ok());
  ASSERT_TRUE(client.quit().ok());
  // Counts with CR LF: "EHLO localhost" is 14 + 2, "MAIL FROM:<a@x>" 15 + 2 and "QUIT" 4 + 2. A
  // line end sent by a write of its own would add entries. The outer parentheses keep the macro
  // from splitting the list at its commas.
  EXPECT_EQ((std::vector<std::size_t>{16, 17, 6}), peer.writes());
  EXPECT_EQ(1, peer.closes());
  EXPECT_TRUE(client.close().ok()) << "closing again is harmless";
  EXPECT_EQ(1, peer.closes());
}

// Time limits, each naming the step that timed out.
TEST(SmtpLimitsTest, ExpiredLimitNamesTheStep) {
  SmtpLimits limits;
  // Leaves dataBlock at its default: it limits the sending of message data, and no row stalls
  // there.
  limits.greeting = limits.other = limits.mail = limits.rcpt = limits.dataInitiation = limits.dataEnd = 20ms;
  constexpr std::string_view kReady = "S: 220 mx\r\nC: EHLO localhost\r\nS: 250 mx\r\n";
  struct Row {
    const char* label;
    std::string script;
    std::string want;
  } rows[] = {
      {"greeting", "STALL\n", "timed out waiting for the server's greeting"},
      {"MAIL", "C: MAIL FROM:<a@x>\r\nSTALL\n", "timed out waiting for the reply to MAIL"},
      {"RCPT", "C: MAIL FROM:<a@x>\r\nS: 250 ok\r\nC: RCPT TO:<b@y>\r\nSTALL\n",
       "timed out waiting for the reply to RCPT"},
      {"DATA", "C: MAIL FROM:<a@x>\r\nS: 250 ok\r\nC: RCPT TO:<b@y>\r\nS: 250 ok\r\nC: DATA\r\nSTALL\n",
       "timed out waiting for the reply to DATA"},
      {"end of data",
       "C: MAIL FROM:<a@x>\r\nS: 250 ok\r\nC: RCPT TO:<b@y>\r\nS: 250 ok\r\nC: DATA\r\nS: 354 go\r\n"
       "C: hi\r\nC: .\r\nSTALL\n",
       "timed out waiting for the reply to the end of data"},
      {"QUIT",
       "C: MAIL FROM:<a@x>\r\nS: 250 ok\r\nC: RCPT TO:<b@y>\r\nS: 250 ok\r\nC: DATA\r\nS: 354 go\r\n"
       "C: hi\r\nC: .\r\nS: 250 ok\r\nC: QUIT\r\nSTALL\n",
       "timed out waiting for the reply to QUIT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string label = row.label;
    ScriptedStream peer(label == "greeting" ? row.script : std::string(kReady) + row.script);
    SmtpClient client(peer, "mx.example", limits);
    // Each later step runs only while the status is good, so the status ends up as that of the
    // first step that timed out. The rows differ only in how far the script goes before STALL.
    Status status = client.open();
    if (status) status = client.mail("a@x");
    if (status) status = client.rcpt("b@y");
    if (status) {
      Result<DataWriter> data = client.data();
      // Four bytes are only buffered, so the "end of data" row gets past this call and times out
      // in close(), which sends them and waits for the reply.
      status = data ? data->write("hi\r\n") : Status(data.error());
      if (status) status = data->close();
    }
    if (status) status = client.quit();
    EXPECT_EQ(row.want, outcome(status));
    EXPECT_TRUE(peer.closed());
  }
}

// The same limits over a real socket, whose waits are poll() with a deadline.
TEST(SmtpLimitsTest, SocketWaitsEndAtTheDeadline) {
  SmtpLimits limits;
  limits.greeting = 50ms;
  limits.dataBlock = 50ms;
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  {
    std::unique_ptr<Stream> stream = adoptSocket(fds[0], "peer");
    SmtpClient silent(*stream, "mx.example", limits);
    auto start = Clock::now();
    EXPECT_EQ("timed out waiting for the server's greeting", outcome(silent.open()));
    // Only a lower bound: the wait must not end early, and a slow machine may take longer without
    // failing the test.
    EXPECT_GE(Clock::now() - start, 50ms);
    // The far end stays open until now. Closed before open() returned, it would end the wait as a
    // closed connection instead of a time-out.
    close(fds[1]);
  }

  // A server that stops reading: the data writes fill the socket and time out.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds + 0));
  std::thread server([fd = fds[1]] {
    // All three replies are sent at once, before the client asks. It finds each of them waiting
    // when it reads, so the greeting limit of 50 ms is no concern here.
    const std::string lines = "220 mx\r\n250 mx\r\n354 go\r\n";
    ASSERT_EQ(static_cast<ssize_t>(lines.size()), write(fd, lines.data(), lines.size()));
    char drained[64];
    // EHLO and DATA, then it stops reading; what they held does not matter.
    for (int i = 0; i < 2; ++i) {
      if (read(fd, drained, sizeof drained) < 0) break;
    }
    // Holds the socket open without reading for well over the 50 ms limit, so that the client's
    // write stalls. Closing at once would give a broken pipe instead.
    std::this_thread::sleep_for(300ms);
    close(fd);
  });
  std::unique_ptr<Stream> blocked = adoptSocket(fds[0], "peer");
  SmtpClient client(*blocked, "mx.example", limits);
  ASSERT_TRUE(client.open().ok());
  ASSERT_TRUE(client.greet().ok());
  Result<DataWriter> data = client.data();
  ASSERT_TRUE(data.ok());
  std::string chunk(1 << 16, 'x');
  Status written;
  // Stops at the first failure. The 1000 rounds, 64 KiB each and about 62 MiB in all, only keep
  // the loop from running on if no write ever fails.
  for (int i = 0; i < 1000 && written; ++i) written = data->write(chunk);
  EXPECT_EQ("timed out sending the message data", outcome(written));
  // A thread must be joined before its object is destroyed, or the program is terminated.
  server.join();
}

// A server that drops the connection is an error value, not a signal.
TEST(SmtpClientSocket, DroppedConnectionIsAnError) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  const std::string greeting = "220 mx\r\n";
  // The greeting is in the socket before the far end closes and can still be read afterwards. So
  // open() succeeds, and the first thing to fail is the write of the EHLO.
  ASSERT_EQ(static_cast<ssize_t>(greeting.size()), write(fds[1], greeting.data(), greeting.size()));
  close(fds[1]);
  // The second argument is the peer's name, which comes back in the error text.
  std::unique_ptr<Stream> stream = adoptSocket(fds[0], "mx.example:25");
  SmtpClient client(*stream, "mx.example");
  ASSERT_TRUE(client.open().ok());
  EXPECT_EQ("write to mx.example:25: broken pipe", outcome(client.greet()));
}

// A server that refuses the message before it has all of it may reply and
// close: writing the rest then fails, and the reply that waits is the answer.
TEST(SmtpClientSocket, ReplyToTheEndOfDataDecidesOverTheFailedWrite) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::thread server([fd = fds[1]] {
    // Reads single bytes until the line has been seen, so it never takes anything that follows
    // that line. It also stops when the client closes.
    auto readUntil = [fd](std::string_view line) {
      std::string seen;
      char byte;
      while (seen.find(line) == std::string::npos && read(fd, &byte, 1) == 1) seen += byte;
    };
    auto send = [fd](std::string_view bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size())); };
    send("220 mx\r\n");
    readUntil("EHLO localhost\r\n");
    send("250 mx\r\n");
    readUntil("DATA\r\n");
    // Accepts DATA and refuses the message in one go, before any of it has arrived. The 552 is
    // then already waiting when the client starts to send.
    send("354 go\r\n552 5.3.4 message too big\r\n");
    close(fd);
  });
  std::unique_ptr<Stream> stream = adoptSocket(fds[0], "peer");
  SmtpClient client(*stream, "mx.example");
  ASSERT_TRUE(client.open().ok());
  ASSERT_TRUE(client.greet().ok());
  Result<DataWriter> data = client.data();
  ASSERT_TRUE(data.ok());
  // After the join the far end is surely closed, so sending the message has to fail each time and
  // does not depend on which thread is faster.
  server.join();
  ASSERT_TRUE(data->write("hi\r\n").ok()) << "buffered, not yet sent";
  // Here the buffered text is sent and the write fails. The client still reads what is waiting and
  // returns the 552 in place of the broken pipe.
  EXPECT_EQ("552 5.3.4 message too big", outcome(data->close()));
}

}  // namespace
}  // namespace postwick
