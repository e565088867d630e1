// Throughput of the attachment and text encoders on 64 MiB inputs: random
// bytes for base64 lines, mostly-ASCII prose for quoted-printable.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "base64.h"
#include "mime.h"

namespace {

constexpr std::size_t kInputSize = 64 << 20;

const std::string& randomContent() {
  static const std::string content = [] {
    std::mt19937_64 rng(1);
    std::string bytes(kInputSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t word = rng();
      for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
    }
    return bytes;
  }();
  return content;
}

// Lines of words of varying length, now and then a "=", a tab, a trailing
// space or a two-byte character, as in a typical message body.
const std::string& asciiHeavyText() {
  static const std::string text = [] {
    std::mt19937 rng(2);
    std::string out;
    out.reserve(kInputSize + 64);
    std::size_t column = 0;
    while (out.size() < kInputSize) {
      const unsigned pick = rng() % 100;
      if (pick < 2) {
        out += "\xC3\xA9";
      } else if (pick < 3) {
        out += '=';
      } else if (pick < 4) {
        out += '\t';
      } else {
        const std::size_t length = 1 + rng() % 9;
        for (std::size_t i = 0; i < length; ++i) out += static_cast<char>('a' + rng() % 26);
      }
      column += 6;
      if (column > 60 + rng() % 30) {
        out += rng() % 8 == 0 ? " \n" : "\n";
        column = 0;
      } else {
        out += ' ';
      }
    }
    out.resize(kInputSize);
    return out;
  }();
  return text;
}

// The encoders append to one reused buffer, as a renderer that keeps its
// output buffer does; the *Fresh variants also pay for a new output allocation
// per call, which on 64 MiB and more is mostly the kernel's page faults.
void BM_Base64Lines(benchmark::State& state) {
  const std::string& content = randomContent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    postwick::appendBase64Lines(content, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Base64Lines)->Unit(benchmark::kMillisecond);

void BM_Base64LinesFresh(benchmark::State& state) {
  const std::string& content = randomContent();
  for (auto _ : state) {
    std::string encoded = postwick::encodeBase64Lines(content);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Base64LinesFresh)->Unit(benchmark::kMillisecond);

void BM_Base64Plain(benchmark::State& state) {
  const std::string& content = randomContent();
  std::string out;
  for (auto _ : state) {
    out.clear();
    postwick::appendBase64(content, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Base64Plain)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableAsciiText(benchmark::State& state) {
  const std::string& text = asciiHeavyText();
  for (auto _ : state) {
    std::string encoded = postwick::encodeQuotedPrintable(text);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuotedPrintableAsciiText)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableRandomBytes(benchmark::State& state) {
  const std::string& content = randomContent();
  for (auto _ : state) {
    std::string encoded = postwick::encodeQuotedPrintable(content);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_QuotedPrintableRandomBytes)->Unit(benchmark::kMillisecond);

}  // namespace
