// The MIME encoders of the wire form: quoted-printable text (RFC 2045 6.7),
// base64 content in 76-character lines (RFC 4648) and RFC 2047 Q-encoded header
// words. Pure functions over bytes that accept every byte string, invalid UTF-8
// included; every line end they write is CR LF. They never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postwick {

// Quoted-printable in lines of at most 76 characters. "!" to "~" except "=" are
// copied; space and tab too, except as the last character before a line end or
// of the text, where they become =20 / =09; every other byte is "=" and two
// upper-case hex digits. CR LF, a lone CR and a lone LF each end a line, written
// as CR LF. A soft break ("=" CR LF) comes before a copied character when the
// line holds 75 characters and before an escape when it holds more than 72.
// Nothing is appended: the result ends where the text ends.
std::string encodeQuotedPrintable(std::string_view text);
// Appends the encoding of `text` to `out`.
void appendQuotedPrintable(std::string_view text, std::string& out);

// Base64 in lines of 76 characters (57 input bytes), each followed by CR LF; a
// remainder of 1 to 56 bytes makes one shorter, padded last line. Empty content
// gives the empty text.
std::string encodeBase64Lines(std::string_view content);
// Appends the lines for `content` to `out`. Feeding a long content in pieces
// whose sizes are multiples of 57 bytes gives the same bytes as one call.
void appendBase64Lines(std::string_view content, std::string& out);

// The longest encoded text of one UTF-8 word of encodeHeaderValue and
// encodeHeaderWords: with its frame "=?UTF-8?q?" and "?=" a word stays within
// the 75 characters of RFC 2047.
inline constexpr std::size_t kEncodedWordFrame = 12;
inline constexpr std::size_t kEncodedWordText = 75 - kEncodedWordFrame;

// The value unchanged when it holds only spaces, tabs and "!" to "~"; otherwise
// a row of "=?<charset>?q?...?=" words separated by single spaces, covering the
// whole value. Space is "_"; printable ASCII but "=", "?", "_" is copied; every
// other byte is "=" and two upper-case hex digits. When `charset` is UTF-8 (any
// case) a word holds at most 63 characters of encoded text and no character is
// split between words; an invalid byte counts as one non-ASCII character.
std::string encodeHeaderValue(std::string_view charset, std::string_view value);
// The encoded words of encodeHeaderValue whatever the value holds, the first
// with at most `firstWordText` characters of encoded text (the others
// kEncodedWordText),
// so that a folded field's first line, after its name, fits as well; a
// character that does not fit there opens the second word, never an empty
// first one.
std::string encodeHeaderWords(std::string_view charset, std::string_view value, std::size_t firstWordText);

}  // namespace postwick
