// The MIME encoders of the wire form: quoted-printable text (RFC 2045),
// base64 content in 76-character lines (RFC 4648) and RFC 2047 Q-encoded header
// words. Pure functions over bytes; every line end they write is CR LF.
#pragma once

#include <string>
#include <string_view>

namespace postwick {

std::string encodeQuotedPrintable(std::string_view text);

// Base64 in lines of 76 characters (57 input bytes), each followed by CR LF.
std::string encodeBase64Lines(std::string_view content);
// Appends the lines for `content` to `out`. Feeding a long content in pieces
// whose sizes are multiples of 57 bytes gives the same bytes as one call.
void appendBase64Lines(std::string_view content, std::string& out);

std::string encodeHeaderValue(std::string_view charset, std::string_view value);

}  // namespace postwick
