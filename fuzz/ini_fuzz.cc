// Feeds arbitrary bytes to the INI parser in pieces of varying size, checks
// that the pieces read exactly like the whole text, and reads the three values
// with their references resolved. Must never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = data[0] % 17 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  postwick::Result<postwick::ini::Document> whole = postwick::ini::parse(text);

  postwick::ini::Parser parser;
  postwick::Status fed;
  for (std::size_t at = 0; fed && at < text.size(); at += pieceSize) fed = parser.feed(text.substr(at, pieceSize));
  const postwick::Result<postwick::ini::Document> pieces =
      fed ? parser.finish() : postwick::Result<postwick::ini::Document>(fed.error());

  if (whole.ok() != pieces.ok()) std::abort();
  if (!whole) {
    if (whole.error().message != pieces.error().message) std::abort();
    return 0;
  }
  if (!(*whole == *pieces)) std::abort();

  for (std::string_view key : {"SEND_MAIL", "MAIL_KEY", "SMTP_SERVER"}) {
    if (whole->read("global", key).size() > postwick::ini::kMaxResolvedSize + text.size()) std::abort();
  }
  return 0;
}
