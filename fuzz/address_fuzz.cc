// Feeds arbitrary bytes to the address parser and formatters. Beyond not
// crashing or hanging it checks the promises callers build on: a text that
// parses holds no CR or LF, and what formatAddress writes reads back as the
// same address (so the headers we write say what the envelope says).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "address.h"
#include "text.h"

namespace {

void require(bool condition, const char* what, std::string_view input) {
  if (condition) return;
  std::fprintf(stderr, "property violated: %s\ninput: %s\n", what, postwick::text::quote(input).c_str());
  std::abort();
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void checkReadsBack(const postwick::ParsedAddress& address, std::string_view input) {
  const std::string written = postwick::formatAddress(address);
  require(!hasLineBreak(written), "formatted address holds a line break", input);
  const auto again = postwick::parseAddress(written);
  require(again.ok(), "formatted address does not parse", input);
  require(again->Name == address.Name, "display name changed", input);
  require(again->LocalPart == address.LocalPart, "local part changed", input);
  require(again->Domain == address.Domain, "domain changed", input);
}

// A local part that the formatter can write and the parser read: not empty,
// valid UTF-8, no control but TAB.
bool isWritableLocalPart(std::string_view s) {
  if (s.empty() || !postwick::text::isValidUtf8(s)) return false;
  for (const char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto parsed = postwick::parseAddress(input);
  const std::string list = postwick::formatAddressList(input);
  if (parsed.ok()) {
    require(!hasLineBreak(input), "a text with a line break parsed", input);
    require(!hasLineBreak(list), "formatted list holds a line break", input);
    require(!hasLineBreak(postwick::envelopeAddress(*parsed)), "envelope path holds a line break", input);
    checkReadsBack(*parsed, input);
  }

  // Any bytes as a display name come back unchanged; any writable local part too.
  checkReadsBack({std::string(input), "a", "example.com"}, input);
  if (isWritableLocalPart(input)) checkReadsBack({"", std::string(input), "example.com"}, input);
  return 0;
}
