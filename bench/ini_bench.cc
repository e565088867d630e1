// Throughput of the INI parser on large files, fed in the 4096-byte pieces
// that readConfig reads, and the cost of resolving references: one that
// doubles until the 1 MiB cap, and a long name that the value nearly repeats.
#include <benchmark/benchmark.h>

#include <string>

#include "ini.h"

namespace {

std::string manyKeys(int sections, int keysPerSection) {
  std::string file;
  for (int s = 0; s < sections; ++s) {
    file += "[section" + std::to_string(s) + "]\n";
    for (int k = 0; k < keysPerSection; ++k) {
      file += "key" + std::to_string(k) + " = 'value number " + std::to_string(k) + "' ; comment\n";
    }
  }
  return file;
}

void parseInPieces(benchmark::State& state, const std::string& file) {
  for (auto _ : state) {
    postwick::ini::Parser parser;
    for (std::size_t at = 0; at < file.size(); at += 4096) {
      if (!parser.feed(std::string_view(file).substr(at, 4096))) state.SkipWithError("syntax error");
    }
    auto document = parser.finish();
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_ManyShortLines(benchmark::State& state) { parseInPieces(state, manyKeys(100, 1000)); }
BENCHMARK(BM_ManyShortLines);

void BM_OneLongLine(benchmark::State& state) {
  parseInPieces(state, "[global]\nMAIL_KEY = " + std::string(8 << 20, 'p') + "\n");
}
BENCHMARK(BM_OneLongLine);

void BM_DoublingReferenceToTheCap(benchmark::State& state) {
  auto document = postwick::ini::parse("[global]\nA = %(A)s%(A)s\nMAIL_KEY = %(A)s\n");
  for (auto _ : state) {
    postwick::SecretString value =
        postwick::ini::resolveReferences(*document, "global", "MAIL_KEY", postwick::SecretString("%(A)s"));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DoublingReferenceToTheCap);

// A long name that the rest of the value nearly repeats: finding its
// occurrences must stay linear.
void BM_NearlyRepeatingName(benchmark::State& state) {
  std::string name = "a";
  for (int i = 0; i < 20000; ++i) name += "%(a";
  std::string nearMatches;
  for (int i = 0; i < 200000; ++i) nearMatches += "%(a";
  auto document = postwick::ini::parse("[global]\n" + name + " = v\n");
  const postwick::SecretString value("%(" + name + ")s" + nearMatches);
  for (auto _ : state) {
    postwick::SecretString resolved = postwick::ini::resolveReferences(*document, "global", "MAIL_KEY", value);
    benchmark::DoNotOptimize(resolved);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_NearlyRepeatingName);

}  // namespace
