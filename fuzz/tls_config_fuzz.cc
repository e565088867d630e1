// Feeds a TLS library configuration to the scan for words that make the
// library read further files, whole and in pieces of sizes taken from the
// input, and checks both answers against a plain reading line by line (a
// word before the line's first "#"). The same text is then read from a file
// behind a comment that ends near the 64 KiB piece the file is read in, so
// that the file's own piece boundary falls inside the text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_descriptor.h"
#include "text.h"
#include "transport.h"

namespace {

void require(bool condition, const char* what, std::string_view text) {
  if (condition) return;
  std::fprintf(stderr, "property violated: %s\ntext: %s\n", what,
               postwick::text::quote(text.substr(0, 2000)).c_str());
  std::abort();
}

bool referenceReading(std::string_view text) {
  static constexpr std::string_view kWords[] = {"include", "module", "provider", "engine", "dynamic_path"};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    line = line.substr(0, line.find('#'));
    for (std::string_view word : kWords) {
      if (line.find(word) != std::string_view::npos) return true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

bool scanWhole(std::string_view text) {
  postwick::TlsConfigurationScan scan;
  scan.feed(text);
  return scan.found();
}

bool scanInPieces(std::string_view text, const std::vector<std::size_t>& sizes) {
  postwick::TlsConfigurationScan scan;
  for (std::size_t next = 0; !text.empty(); ++next) {
    const std::size_t size = sizes[next % sizes.size()];
    scan.feed(text.substr(0, size));
    text.remove_prefix(std::min(size, text.size()));
  }
  return scan.found();
}

std::optional<bool> scanFile(std::string_view content) {
  const postwick::FileDescriptor file(::memfd_create("openssl.cnf", MFD_CLOEXEC));
  if (file.get() < 0) std::abort();
  for (std::string_view rest = content; !rest.empty();) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return postwick::tlsConfigurationReadsFurtherFiles("/proc/self/fd/" + std::to_string(file.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte says how many piece sizes follow (1 to 8), each from 0
  // (an empty piece) to 31 bytes.
  const std::size_t count = std::min<std::size_t>(data[0] % 8 + 1, size - 2);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(data[1 + i] % 32);
  if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s == 0; })) sizes.push_back(1);
  const unsigned paddingByte = data[1 + count];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2 + count, size - 2 - count);

  const bool want = referenceReading(text);
  require(scanWhole(text) == want, "the scan of the whole text differs from the reading line by line", text);
  require(scanInPieces(text, sizes) == want, "the scan in pieces differs from the reading line by line", text);

  // A comment line of 65,500 to 65,563 bytes, its line end left out for odd
  // bytes, so that the text's first line is part of the comment then.
  const std::size_t padding = 65500 + paddingByte % 64;
  std::string content = "#" + std::string(padding - 2, 'x') + ((paddingByte & 1) != 0 ? "x" : "\n");
  content.append(text);
  require(scanFile(content) == std::optional<bool>(referenceReading(content)),
          "the scan of a file differs from the reading line by line", content.substr(padding));
  return 0;
}
