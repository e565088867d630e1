// Arbitrary server bytes against the reply parser and a whole client
// dialogue: no crash, no hang, no read out of bounds, whatever the server says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "smtp.h"

namespace {

using postwick::Deadline;
using postwick::Result;
using postwick::Status;

// Plays the fuzz input as the server's bytes, in pieces of a size taken from
// the input itself, and swallows everything the client sends.
class FuzzStream final : public postwick::Stream {
 public:
  FuzzStream(std::string_view input, std::size_t pieceSize) : input_(input), pieceSize_(pieceSize) {}

  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline&) override {
    // The smallest of the three bounds wins: with room for 512, pieces of 9 and 4 bytes left, 4
    // are copied. Once the input is used up, the read succeeds with 0 bytes.
    std::size_t count = std::min({size, pieceSize_, input_.size()});
    std::memcpy(data, input_.data(), count);
    input_.remove_prefix(count);
    return count;
  }
  Status writeAll(std::string_view bytes, const Deadline&) override {
    written_ += bytes.size();
    return {};
  }
  // No handshake takes place and no input is consumed: only the flag changes, and later reads go
  // on from the same position.
  Status startTls(const postwick::TlsSettings&, const Deadline&) override {
    secure_ = true;
    return {};
  }
  bool secure() const override { return secure_; }
  Status close() override { return {}; }

 private:
  std::string_view input_;
  std::size_t pieceSize_;
  std::size_t written_ = 0;
  bool secure_ = false;
};

// Stops at the first line the parser refuses, at the end of a complete reply or at a last line
// without a line feed. The two lookups then run on whatever text the parser holds, after an error
// too.
void parseLines(std::string_view input) {
  postwick::ReplyParser parser;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    Result<bool> complete = parser.addLine(input.substr(0, end));
    // The npos test must come before the removal below: npos + 1 wraps to 0, so nothing would be
    // removed and the loop could repeat the same line forever.
    if (!complete || *complete || end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  (void)postwick::listsExtension(parser.reply().text, "AUTH");
  (void)postwick::listsAuthMechanism(parser.reply().text, "LOGIN");
}

// Each step runs only if the one before succeeded, so deeper states need input that answers every
// earlier command acceptably.
void holdDialogue(std::string_view input, std::size_t pieceSize) {
  FuzzStream stream(input, pieceSize);
  postwick::SmtpClient client(stream, "mx.example");
  if (!client.open()) return;
  if (!client.greet()) return;
  if (client.hasExtension("STARTTLS") && !client.startTls()) return;
  if (client.hasExtension("AUTH")) {
    postwick::PlainCredentials credentials{"", "user", postwick::SecretString("password"), "mx.example"};
    postwick::OAuthCredentials oauth{"user", postwick::SecretString("token"), "mx.example", 587};
    if (client.offersAuthMechanism("PLAIN")) {
      postwick::PlainAuth plain(std::move(credentials));
      if (!client.authenticate(plain)) return;
    } else if (client.offersAuthMechanism("OAUTHBEARER")) {
      postwick::OAuthBearerAuth bearer(std::move(oauth));
      if (!client.authenticate(bearer)) return;
    } else if (client.offersAuthMechanism("XOAUTH2") && !client.offersAuthMechanism("LOGIN")) {
      // Taken only without LOGIN on offer: "AUTH XOAUTH2 LOGIN" goes to the LOGIN branch below.
      postwick::XOAuth2Auth xoauth2(std::move(oauth));
      if (!client.authenticate(xoauth2)) return;
    } else if (client.offersAuthMechanism("LOGIN")) {
      postwick::LoginAuth login(std::move(credentials));
      if (!client.authenticate(login)) return;
    } else {
      // AUTH is listed with none of the four mechanisms, so PLAIN is tried without having been
      // offered.
      postwick::PlainAuth plain(std::move(credentials));
      if (!client.authenticate(plain)) return;
    }
  }
  // Pipelined where the server's EHLO offers PIPELINING, one by one otherwise.
  const std::string recipients[] = {"b@example.net", "c@example.net"};
  Result<postwick::DataWriter> data = client.openTransaction("a@example.org", recipients);
  if (!data) return;
  // The body line begins with a dot, which SMTP requires to be doubled in transit.
  if (!data->write("Subject: x\r\n\r\n.line\r\n") || !data->close()) return;
  (void)client.quit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  parseLines(input);
  // The first byte gives 1 to 64, such as 200 % 64 + 1 = 9. A size of 0 would make every read
  // return nothing.
  holdDialogue(input, std::size_t{data[0]} % 64 + 1);
  return 0;
}
