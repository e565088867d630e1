// Feeds arbitrary bytes to the three MIME encoders and reads the results back:
// quoted-printable decodes to the input with its line ends written as CR LF,
// base64 lines decode to the input exactly and stream identically, and header
// words decode to the value, hold no line break and stay within 75 characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/mime_decoders.h"
#include "base64.h"
#include "mime.h"

namespace {

// Aborting is what makes a broken property visible to libFuzzer, as a crash with the input saved.
// It also guards the code after each call: the checks below dereference an optional or use a find
// result only once require has let it through.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

void checkQuotedPrintable(std::string_view input) {
  const std::string encoded = postwick::encodeQuotedPrintable(input);
  const auto decoded = postwick::testing::decodeQuotedPrintable(encoded);
  require(decoded.has_value(), "quoted-printable is well formed");
  require(*decoded == postwick::testing::normalizeLineEnds(input), "quoted-printable decodes back");
  const auto longest = postwick::testing::longestCrLfLine(encoded);
  require(longest.has_value() && *longest <= 76, "quoted-printable lines within 76 characters");
  require(encoded.empty() || (encoded.back() != ' ' && encoded.back() != '\t'), "no blank at the end");
  require(encoded.find(" \r\n") == std::string::npos && encoded.find("\t\r\n") == std::string::npos,
          "no blank before a line end");
}

void checkBase64Lines(std::string_view input, std::size_t pieceLines) {
  const std::string encoded = postwick::encodeBase64Lines(input);
  std::string joined;
  std::size_t start = 0;
  while (start < encoded.size()) {
    const std::size_t end = encoded.find("\r\n", start);
    // Must run before end is used: with npos, end + 2 would wrap round to 1 and the loop could
    // start over.
    require(end != std::string::npos, "base64 lines end in CR LF");
    // Every line but the last holds exactly 76 characters, the encoding of 57 bytes. The last,
    // known by its CR LF closing the text, may be shorter: 58 input bytes give lines of 76 and 4
    // characters.
    require(end - start == 76 || (end + 2 == encoded.size() && end - start <= 76), "base64 line lengths");
    joined.append(encoded, start, end - start);
    start = end + 2;
  }
  const auto decoded = postwick::decodeBase64(joined);
  require(decoded.ok() && *decoded == input, "base64 lines decode back");

  // Pieces are whole lines of 57 bytes, so only the final piece can end in a short or padded line.
  // Pieces of another size would put line ends elsewhere than the one-shot encoding does.
  const std::size_t piece = 57 * pieceLines;
  std::string streamed;
  for (std::size_t offset = 0; offset < input.size(); offset += piece) {
    postwick::appendBase64Lines(input.substr(offset, piece), streamed);
  }
  require(streamed == encoded, "base64 lines stream identically");
}

void checkHeaderValue(std::string_view charset, std::string_view value, std::size_t maxWord) {
  const std::string encoded = postwick::encodeHeaderValue(charset, value);
  // A value returned unchanged is exempt, since any CR or LF in it is the input's own, and it
  // holds no words to decode below.
  require(encoded.find_first_of("\r\n") == std::string::npos || encoded == value, "no line break in words");
  if (encoded == value) return;
  const auto decoded = postwick::testing::decodeQWords(encoded, charset, maxWord);
  require(decoded.has_value(), "header words well formed and short enough");
  require(*decoded == value, "header words decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuotedPrintable(input);
  // The first byte picks 1 to 4 lines per piece, so 6 gives 3 lines, or 171 bytes. Zero would keep
  // the streaming loop from advancing; the size test keeps data[0] from being read on empty input.
  checkBase64Lines(input, size > 0 ? 1 + data[0] % 4 : 1);
  checkHeaderValue("UTF-8", input, 75);
  checkHeaderValue("utf-8", input, 75);
  // npos is the largest std::size_t, so no word can exceed the limit passed for this character
  // set.
  checkHeaderValue("ISO-8859-1", input, std::string::npos);
  return 0;
}
