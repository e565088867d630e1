// The whole delivery of one message with an attachment, composition, base64,
// dot-stuffing and the SMTP dialogue included, to an in-memory server that
// answers every command at once. Reports the wire bytes per second and the
// process's peak resident size, which should stay near one copy of the
// attachment however large it is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "delivery.h"
#include "message.h"

namespace postwick {
namespace {

// Answers each command line with a fixed reply and swallows the message data
// up to its terminating line.
class AnsweringServer final : public Stream {
 public:
  Result<std::size_t> readSome(char* data, std::size_t size, const Deadline&) override {
    std::size_t count = std::min(size, pending_.size());
    std::memcpy(data, pending_.data(), count);
    pending_.erase(0, count);
    return count;
  }

  Status writeAll(std::string_view bytes, const Deadline&) override {
    if (inData_) {
      tail_ += bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 5));
      if (tail_.size() > 5) tail_.erase(0, tail_.size() - 5);
      if (tail_ == "\r\n.\r\n") {
        inData_ = false;
        pending_ += "250 queued\r\n";
      }
      return {};
    }
    if (bytes.starts_with("EHLO")) {
      pending_ += "250-mx\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
    } else if (bytes.starts_with("AUTH")) {
      pending_ += "235 ok\r\n";
    } else if (bytes.starts_with("DATA")) {
      pending_ += "354 go\r\n";
      inData_ = true;
      tail_ = "\r\n";  // the data starts at the beginning of a line
    } else if (bytes.starts_with("QUIT")) {
      pending_ += "221 bye\r\n";
    } else {
      pending_ += "250 ok\r\n";
    }
    return {};
  }

  Status startTls(const TlsSettings&, const Deadline&) override { return {}; }
  bool secure() const override { return true; }
  Status close() override { return {}; }

 private:
  std::string pending_ = "220 mx ready\r\n";
  bool inData_ = false;
  std::string tail_;
};

void BM_DeliverAttachment(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);

  DeliveryEnvironment environment = systemDeliveryEnvironment();
  environment.resolve = [](std::string_view address) -> Result<ResolvedServer> {
    return ResolvedServer{std::string(address), {}};
  };
  environment.connect = [](const ResolvedServer&, Connection, std::string_view, const SmtpLimits&,
                           const std::function<void()>& whileConnecting) -> Result<std::unique_ptr<Stream>> {
    whileConnecting();
    return std::unique_ptr<Stream>(std::make_unique<AnsweringServer>());
  };
  environment.printLine = [](std::string_view) {};
  environment.confine = nullptr;  // the benchmark process goes on after each delivery

  // The attachment exists once, in the message, as it does in a run.
  MailMessage message;
  message.FromAddress = "sender@example.org";
  message.Recipients = {"ann@example.net"};
  message.Subject = "Measurements";
  message.TextBody = "See the attachment.\n";
  message.Attachments.push_back({"data.bin", "application/octet-stream", std::move(content), {}, nullptr});
  const std::size_t wireSize = (*WireForm::prepare(message)).size();
  for (auto _ : state) {
    Status sent = sendEmail(message,
                            Config{.SenderEmail = "sender@example.org", .EmailPassword = SecretString("pw"),
                                   .SMTPServer = "mx.example:465", .HasMailKey = true},
                            environment);
    if (!sent) state.SkipWithError(sent.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wireSize));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["attachment_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DeliverAttachment)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace postwick
