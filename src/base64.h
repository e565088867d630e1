// Plain RFC 4648 base64 with the standard alphabet and "=" padding, no line
// breaks: the AUTH PLAIN response, B-encoded words and the building block of
// the attachment encoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace postwick {

// The length of the encoding of `size` bytes: four characters per started group
// of three.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the encoding of `bytes` to `out`, which has room for
// base64Length(bytes.size()) characters; returns the end of what was written.
char* writeBase64(std::string_view bytes, char* out);

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string_view bytes, std::string& out);
std::string encodeBase64(std::string_view bytes);

// Strict decoding: padded input only, no white space; fails with
// "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace postwick
