// RFC 4648 base64 with the standard alphabet and "=" padding: plain for the
// AUTH PLAIN response and B-encoded words, in 76-character CR LF lines for
// attachments. Bulk encoding uses SSSE3 where the processor has it.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace postwick {

// The length of the encoding of `size` bytes: four characters per started group
// of three. In the type of `size`, so that a file's 64-bit size is counted in
// 64 bits wherever std::size_t is narrower.
template <std::unsigned_integral Size>
constexpr Size base64Length(Size size) {
  return (size + 2) / 3 * 4;
}

// Writes the encoding of `bytes` to `out`, which has room for
// base64Length(bytes.size()) characters; returns the end of what was written.
char* writeBase64(std::string_view bytes, char* out);

// Base64 in lines of kBase64LineChars characters (kBase64LineBytes input
// bytes) each followed by CR LF, the last line shorter and padded: the core of
// the attachment encoder. `out` has room for base64LinesLength(bytes.size())
// characters; returns the end of what was written.
constexpr std::size_t kBase64LineBytes = 57;
constexpr std::size_t kBase64LineChars = 76;
template <std::unsigned_integral Size>
constexpr Size base64LinesLength(Size size) {
  const Size rest = size % kBase64LineBytes;
  return size / kBase64LineBytes * (kBase64LineChars + 2) + (rest > 0 ? base64Length(rest) + 2 : 0);
}
char* writeBase64Lines(std::string_view bytes, char* out);

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string_view bytes, std::string& out);
std::string encodeBase64(std::string_view bytes);

// Strict decoding: padded input only, no white space; fails with
// "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace postwick
