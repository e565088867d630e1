// Throughput of the wire form with a 64 MiB attachment: streamed into a sink
// that discards the pieces (how delivery sends it), and rendered whole into
// one string. Bytes processed are the attachment's bytes.

#include <benchmark/benchmark.h>

#include "message.h"

namespace postwick {
namespace {

constexpr std::size_t kAttachmentBytes = 64u << 20;

MailMessage messageWithLargeAttachment() {
  MailMessage message = createEmail("Sender <sender@example.com>", {"alice@example.com"}, "Large", "See attached.\n", "");
  MailAttachment attachment;
  attachment.FileName = "large.bin";
  attachment.Content.resize(kAttachmentBytes);
  std::uint32_t state = 12345;
  for (char& byte : attachment.Content) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  message.Attachments.push_back(std::move(attachment));
  return message;
}

void BM_StreamToDiscardingSink(benchmark::State& state) {
  MailMessage message = messageWithLargeAttachment();
  for (auto _ : state) {
    Result<WireForm> form = WireForm::prepare(message);
    if (!form) {
      state.SkipWithError(form.error().message.c_str());
      return;
    }
    std::size_t written = 0;
    Status done = form->writeTo([&](std::string_view piece) {
      written += piece.size();
      return Status{};
    });
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachmentBytes));
}
BENCHMARK(BM_StreamToDiscardingSink)->Unit(benchmark::kMillisecond);

void BM_RenderWhole(benchmark::State& state) {
  MailMessage message = messageWithLargeAttachment();
  for (auto _ : state) {
    Result<std::string> bytes = renderMessage(message);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAttachmentBytes));
}
BENCHMARK(BM_RenderWhole)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace postwick
