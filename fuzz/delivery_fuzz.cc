// A whole delivery against a fuzzed server: the input chooses the server
// address, how the connection starts and how AUTH is done, the message, and the server's every move (a fitting reply, a
// refusal, an odd code, raw bytes, hanging up, a failed TLS handshake, the
// extensions and the SIZE limit its EHLO lists). Whatever the server does:
//   - the key (a password or a token) is never written on a plain
//     connection to a host other than this machine, in clear or base64;
//   - a run that reports success has sent DATA whose bytes, dot-decoded, are
//     the rendered message (with the line end DATA adds), and the server
//     accepted them;
//   - a SIZE refusal names the size that would have been sent and the limit
//     the server declared, and nothing of the message went out.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "config.h"
#include "delivery.h"
#include "fuzz_input.h"
#include "message.h"
#include "smtp.h"
#include "support/message_fixtures.h"
#include "text.h"

namespace {

using postwick::Deadline;
using postwick::Result;
using postwick::Status;

constexpr std::string_view kUser = "user@example.org";
constexpr std::string_view kPassword = "Hunter2-fuzzed-secret";

// The dialogue so far, "C: " and "S: " as each side wrote, shown with a violation.
std::string transcript;

void note(std::string_view side, std::string_view bytes) {
  if (transcript.size() < 16384) transcript.append(side).append(postwick::text::quote(bytes)).append("\n");
}

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\ndetail: %s\ndialogue:\n%s", what,
               postwick::text::quote(detail.substr(0, 4000)).c_str(), transcript.c_str());
  std::abort();
}

void require(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) violated(what, detail);
}

struct ServerChoice {
  std::string_view address;  // SMTP_SERVER
  bool thisMachine;          // a name of this machine: the password may go there in plain
};

constexpr ServerChoice kServers[] = {
    {"mx.example:25", false},   {"mx.example:465", false},     {"mx.example:587", false},
    {"localhost:25", true},     {"127.0.0.1:25", true},        {"[::1]:25", true},
    {"[127.0.0.1]:25", true},   {"[localhost]:25", false},     {"192.0.2.7:25", false},
    {"[2001:db8::25]:25", false}, {"LOCALHOST:25", false},      {"mx.example:smtp", false},
    {"localhost:465", true},    {"[fe80::1%lo]:25", false},    {"127.0.0.2:25", false},
    {"localhost.:25", false},
};

// The configuration of the run, taken from the input (MAIL_KEY_COMMAND
// aside: no command runs while fuzzing), and the one place that knows how a
// run is handed to the delivery.
struct RunChoice {
  const ServerChoice* server;
  postwick::TlsMode tls;
  postwick::AuthMode auth;
};

RunChoice chooseRun(InputReader& input) {
  const ServerChoice& server = kServers[input.byte() % std::size(kServers)];
  const unsigned modes = input.byte();
  constexpr postwick::TlsMode kTls[] = {postwick::TlsMode::kByPort, postwick::TlsMode::kStartTls,
                                        postwick::TlsMode::kImplicit};
  constexpr postwick::AuthMode kAuth[] = {postwick::AuthMode::kPassword, postwick::AuthMode::kOAuth2,
                                          postwick::AuthMode::kNone};
  return {&server, kTls[modes % 3], kAuth[modes / 3 % 3]};
}

Status deliver(postwick::MailMessage& message, const RunChoice& run,
               const postwick::DeliveryEnvironment& environment) {
  postwick::Config config;
  config.SenderEmail = "sender@example.org";
  config.EmailPassword = postwick::SecretString(kPassword);
  config.HasMailKey = true;
  config.SMTPServer = std::string(run.server->address);
  config.MailUser = std::string(kUser);
  config.Tls = run.tls;
  config.Auth = run.auth;
  return postwick::sendEmail(message, std::move(config), environment);
}

// The server, as a stream: takes the client's bytes line by line (a data
// phase whole), answers each command as the input says, and keeps what the
// properties need.
class FuzzedServer final : public postwick::Stream {
 public:
  FuzzedServer(InputReader& input, bool secure, std::uint64_t messageSize)
      : input_(input), secure_(secure), messageSize_(messageSize) {
    pieceSize_ = input_.byte() % 64 + 1;
    reply(220, "mx.example ESMTP");
  }

  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline&) override {
    if (closed_) return postwick::makeError("read from fuzzed server: connection already closed");
    const std::size_t count = std::min({size, pieceSize_, pending_.size()});
    note("S: ", std::string_view(pending_).substr(0, count));
    std::memcpy(data, pending_.data(), count);
    pending_.erase(0, count);
    return count;  // 0 once nothing is left: the server has closed
  }

  Status writeAll(std::string_view bytes, const Deadline&) override {
    if (closed_) return postwick::makeError("write to fuzzed server: connection already closed");
    if (hungUp_) return postwick::makeError("write to fuzzed server: broken pipe");
    note(secure_ ? "C (TLS): " : "C: ", bytes);
    received_.append(bytes);
    while (!hungUp_) {
      if (inData_) {
        // The data ends with CR LF "." CR LF; its first line may be the "." line.
        const std::size_t end = received_.starts_with(".\r\n") ? 0 : received_.find("\r\n.\r\n");
        if (end == std::string::npos) break;
        const std::size_t through = end == 0 ? 3 : end + 5;
        data_ = dotDecoded(received_.substr(0, end == 0 ? 0 : end + 2));
        dataEnded_ = true;
        received_.erase(0, through);
        inData_ = false;
        dataAccepted_ = answer(250, 552, "queued") == 250;
        continue;
      }
      const std::size_t end = received_.find("\r\n");
      if (end == std::string::npos) break;
      const std::string line = received_.substr(0, end);
      received_.erase(0, end + 2);
      // The data is the message, checked as such; the message may well
      // hold the key's text.
      if (!secure_) plainCommands_.append(line).append("\r\n");
      command(line);
    }
    return {};
  }

  Status startTls(const postwick::TlsSettings&, const Deadline&) override {
    // Plain bytes the server sent after its 220 would break a real handshake.
    if (!pending_.empty() || input_.byte() % 8 == 7) return postwick::makeError("TLS handshake failed (fuzzed)");
    secure_ = true;
    declaredLimit_.reset();
    return {};
  }

  bool secure() const override { return secure_; }
  Status close() override {
    closed_ = true;
    return {};
  }

  // The command lines (SASL responses included) sent in plain.
  const std::string& plainCommands() const { return plainCommands_; }
  bool dataCommandSent() const { return dataCommandSent_; }
  bool dataAccepted() const { return dataAccepted_; }
  // Whether replies ran ahead of the commands or were raw bytes, so that the
  // client may have read one in place of another.
  bool outOfStep() const { return outOfStep_; }
  const std::optional<std::string>& data() const { return dataEnded_ ? data_ : noData_; }
  // The SIZE limit of the EHLO reply the client last read, when known: a
  // server whose replies ran ahead of the commands leaves it unknown.
  std::optional<std::optional<std::uint64_t>> declaredLimit() const {
    if (outOfStep_) return std::nullopt;
    return declaredLimit_;
  }

 private:
  static std::string dotDecoded(std::string_view data) {
    std::string out;
    while (!data.empty()) {
      const std::size_t end = data.find("\r\n");
      std::string_view line = data.substr(0, end == std::string_view::npos ? data.size() : end + 2);
      if (line.starts_with('.')) line.remove_prefix(1);
      out.append(line);
      data.remove_prefix(std::min(data.size(), end == std::string_view::npos ? data.size() : end + 2));
    }
    return out;
  }

  void reply(int code, std::string_view text) { pending_ += std::to_string(code) + " " + std::string(text) + "\r\n"; }

  // Answers one command: `fitting` is the code a server that goes along
  // sends, `refusal` one that declines. Returns the code of the reply sent,
  // 0 for none or raw bytes.
  int answer(int fitting, int refusal, std::string_view text, std::string_view lines = {}) {
    const unsigned move = input_.byte() % 16;
    fitted_ = move < 10 || move == 15;
    if (move < 10) {
      pending_ += lines;
      reply(fitting, text);
      return fitting;
    }
    switch (move) {
      case 10:
        reply(451, "try again later");
        return 451;
      case 11:
        reply(refusal, "refused");
        return refusal;
      case 12: {
        constexpr int kOdd[] = {220, 235, 250, 334, 354, 221, 552, 999};
        const int code = kOdd[input_.byte() % std::size(kOdd)];
        reply(code, "odd");
        return code;
      }
      case 13:
        pending_.append(input_.take(input_.byte() % 96));
        outOfStep_ = true;
        return 0;
      case 14:
        hungUp_ = true;
        return 0;
      default:
        // Two replies at once: the second runs ahead of the next command.
        pending_ += lines;
        reply(fitting, text);
        reply(fitting, "ahead");
        outOfStep_ = true;
        return fitting;
    }
  }

  std::string ehloLines() {
    const unsigned choice = input_.byte() ^ 0x02;  // a server that offers AUTH PLAIN LOGIN unless told otherwise
    std::string lines = "250-mx.example\r\n";
    if ((choice & 0x01) != 0) lines += "250-STARTTLS\r\n";
    constexpr std::string_view kAuth[] = {"", "250-AUTH PLAIN LOGIN\r\n", "250-AUTH LOGIN\r\n",
                                          "250-AUTH XOAUTH2 OAUTHBEARER PLAIN\r\n"};
    lines += kAuth[(choice >> 1) & 3];
    if ((choice & 0x10) != 0) lines += "250-8BITMIME\r\n";
    if ((choice & 0x20) != 0) lines += "250-SMTPUTF8\r\n";
    if ((choice & 0x40) != 0) lines += "250-PIPELINING\r\n";
    if ((choice & 0x08) != 0) {
      // Around the message's size, or far from it.
      const unsigned around = input_.byte();
      const std::uint64_t limit = around < 128 ? messageSize_ + around % 9 - 4 : std::uint64_t{around} * 997;
      lines += "250-SIZE " + std::to_string(limit) + "\r\n";
      if (limit > 0) pendingLimit_ = limit;
    }
    return lines;
  }

  void command(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (authStep_ > 0) {
      // A SASL response (or "*"): LOGIN asks for the password after the
      // user name; every other mechanism is done after one response.
      const bool password = authStep_ == 2;
      authStep_ = 0;
      if (line == "*") {
        answer(501, 501, "cancelled");
      } else if (password && answer(334, 535, "UGFzc3dvcmQ6") == 334) {
        authStep_ = 1;
      } else if (!password) {
        answer(235, 535, "authenticated");
      }
      return;
    }
    if (verb == "EHLO") {
      pendingLimit_.reset();
      const std::string lines = ehloLines();
      answer(250, 502, "HELP", lines);
      declaredLimit_ = fitted_ ? pendingLimit_ : std::nullopt;
    } else if (verb == "HELO") {
      answer(250, 502, "mx.example");
      declaredLimit_.reset();
    } else if (verb == "STARTTLS") {
      answer(220, 454, "go ahead");
    } else if (verb == "AUTH") {
      const std::string rest = line.substr(std::min(line.size(), std::size_t{5}));
      const bool login = rest == "LOGIN" || rest == "login";
      if (rest.find(' ') != std::string::npos) {
        answer(235, 535, "authenticated");
      } else if (answer(334, 504, login ? "VXNlcm5hbWU6" : "") == 334) {
        authStep_ = login ? 2 : 1;
      }
    } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
      answer(250, 550, "ok");
    } else if (verb == "DATA") {
      // The client sends the message only after a 354, whoever sent it.
      dataCommandSent_ = true;
      answer(354, 554, "go ahead");
      inData_ = true;
    } else if (verb == "QUIT") {
      answer(221, 221, "bye");
      hungUp_ = true;
    } else {
      answer(500, 500, "unknown command");
    }
  }

  InputReader& input_;
  bool secure_;
  std::uint64_t messageSize_;
  std::size_t pieceSize_;
  std::string pending_;   // server bytes not read yet
  std::string received_;  // client bytes not taken yet
  std::string plainCommands_;
  bool closed_ = false;
  bool hungUp_ = false;
  bool inData_ = false;
  bool dataCommandSent_ = false;
  bool fitted_ = false;  // the last reply was the fitting one, with its lines
  bool dataEnded_ = false;
  bool dataAccepted_ = false;
  bool outOfStep_ = false;
  int authStep_ = 0;  // 1: one response expected, 2: LOGIN's user name
  std::optional<std::string> data_;
  std::optional<std::string> noData_;
  std::optional<std::uint64_t> pendingLimit_;
  std::optional<std::uint64_t> declaredLimit_;
};

// Whether `bytes` hold the password, as it is or base64-encoded in any word
// of a line (PLAIN's and LOGIN's responses, or any other mechanism's).
bool holdsPassword(std::string_view bytes) {
  if (bytes.find(kPassword) != std::string_view::npos) return true;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.find_first_of(" \r\n", at), bytes.size());
    if (end > at) {
      Result<std::string> decoded = postwick::decodeBase64(bytes.substr(at, end - at));
      if (decoded && decoded->find(kPassword) != std::string::npos) return true;
    }
    at = end + 1;
  }
  return false;
}

struct Connected {
  FuzzedServer* server = nullptr;
  postwick::Connection connection = postwick::Connection::kPlain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::string_view(reinterpret_cast<const char*>(data), size));
  transcript.clear();
  const RunChoice run = chooseRun(input);
  const ServerChoice& server = *run.server;
  const unsigned shape = input.byte();

  postwick::MailMessage message;
  message.FromAddress = "Sender <sender@example.org>";
  constexpr const char* kRecipients[] = {"ann@example.net", "Bob <bob@example.com>", "j.doe@example.org"};
  for (unsigned i = 0; i <= shape % 3; ++i) message.Recipients.emplace_back(kRecipients[i]);
  message.Subject = std::string(input.take(input.byte() % 32));
  message.TextBody = std::string(input.take(input.byte() % 128));
  if ((shape & 0x04) != 0) {
    message.Attachments.push_back({"data.bin", "application/octet-stream", std::string(input.take(input.byte())), {}, nullptr});
  }

  // The rendering the delivery must send, from an environment that draws the
  // same values as the one the delivery gets.
  postwick::MailMessage copy = message;
  Result<postwick::WireForm> reference = postwick::WireForm::prepare(copy, postwick::test::fixedEnvironment());
  require(reference.ok(), "the reference rendering failed");
  std::string rendered;
  (void)reference->writeTo([&](std::string_view piece) {
    rendered.append(piece);
    return Status{};
  });
  if (!rendered.ends_with("\r\n")) rendered += "\r\n";
  require(rendered.size() == reference->sizeAsSent(), "sizeAsSent() is not the size of what DATA carries");

  const postwick::MessageEnvironment messageEnvironment = postwick::test::fixedEnvironment();
  std::unique_ptr<FuzzedServer> peer;
  Connected connected;
  postwick::DeliveryEnvironment environment{
      .resolve = [](std::string_view address) -> Result<postwick::ResolvedServer> {
        return postwick::ResolvedServer{std::string(address), {}};
      },
      .connect = [&](const postwick::ResolvedServer&, postwick::Connection connection, std::string_view,
                     const postwick::SmtpLimits&,
                     const std::function<void()>& whileConnecting) -> Result<std::unique_ptr<postwick::Stream>> {
        whileConnecting();
        require(peer == nullptr, "a second connection");
        peer = std::make_unique<FuzzedServer>(input, connection == postwick::Connection::kTls, rendered.size());
        connected = {peer.get(), connection};
        // The delivery owns the stream it is given; the run's checks read it after.
        class Borrowed final : public postwick::Stream {
         public:
          explicit Borrowed(FuzzedServer& server) : server_(server) {}
          Result<std::size_t> readSome(char* d, std::size_t n, const Deadline& t) override {
            return server_.readSome(d, n, t);
          }
          Status writeAll(std::string_view b, const Deadline& t) override { return server_.writeAll(b, t); }
          Status startTls(const postwick::TlsSettings& s, const Deadline& t) override {
            return server_.startTls(s, t);
          }
          bool secure() const override { return server_.secure(); }
          Status close() override { return server_.close(); }

         private:
          FuzzedServer& server_;
        };
        return std::unique_ptr<postwick::Stream>(std::make_unique<Borrowed>(*peer));
      },
      .limits = {},
      .printLine = [](std::string_view) {},
      .message = &messageEnvironment,
      .confine = {},
  };

  const Status outcome = deliver(message, run, environment);
  note("outcome: ", outcome ? "success" : outcome.error().message);
  if (peer == nullptr) return 0;

  if (!server.thisMachine) {
    require(!holdsPassword(peer->plainCommands()), "the key went out on a plain connection to another host",
            peer->plainCommands());
  }

  if (outcome) {
    require(peer->data().has_value(), "success reported without the end of the data sent");
    require(*peer->data() == rendered, "the data sent is not the rendered message", *peer->data());
    require(peer->dataAccepted() || peer->outOfStep(),
            "success reported although the server refused the data");
  }

  const std::string sizeRefusal = "the message is ";
  if (!outcome && outcome.error().message.starts_with(sizeRefusal) &&
      outcome.error().message.find(" bytes the server accepts") != std::string::npos) {
    const std::string& text = outcome.error().message;
    const std::string sent = std::to_string(rendered.size());
    require(text.starts_with(sizeRefusal + sent + " bytes, more than the "), "a SIZE refusal names another size",
            text + " (the message is " + sent + ")");
    if (const auto limit = peer->declaredLimit(); limit && *limit) {
      require(text == sizeRefusal + sent + " bytes, more than the " + std::to_string(**limit) +
                          " bytes the server accepts",
              "a SIZE refusal names another limit than the server's", text);
    }
    require(!peer->dataCommandSent(), "DATA went out before the SIZE refusal");
  }
  if (const auto limit = peer->declaredLimit(); limit && *limit && **limit < rendered.size()) {
    require(!outcome, "a message larger than the declared SIZE was sent", std::to_string(**limit));
  }
  return 0;
}
