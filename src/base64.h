// Plain RFC 4648 base64 with the standard alphabet and "=" padding, no line
// breaks: the AUTH PLAIN response, B-encoded words and the building block of
// the attachment encoder.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace postwick {

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string_view bytes, std::string& out);
std::string encodeBase64(std::string_view bytes);

// Strict decoding: padded input only, no white space; fails with
// "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace postwick
