// Byte-string helpers shared by every module: UTF-8 decoding, the Unicode
// White_Space set, the "%q" quoting of console messages, system error texts and
// lexical path cleaning. Pure functions; nothing here touches the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace postwick::text {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as
// valid=false with length 1, so a scan always advances past the bad byte.
struct DecodedChar {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

DecodedChar decodeUtf8(std::string_view s, std::size_t pos);
bool isValidUtf8(std::string_view s);
void appendUtf8(std::string& out, char32_t codePoint);

// The 25 characters with the Unicode White_Space property.
bool isUnicodeSpace(char32_t c);
// General categories L, M, N, P, S and U+0020.
bool isPrintable(char32_t c);

// Trimming and splitting at Unicode white space; bytes that are not valid UTF-8
// are never white space.
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
std::vector<std::string> splitAtSpace(std::string_view s);

// The first line of `rest` without its LF, and `rest` moved past that LF (to
// the empty text after the last line).
std::string_view takeLine(std::string_view& rest);

// The "%q" form: double quotes, backslash escapes for quote, backslash and
// unprintable characters (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH),
// invalid bytes as \xHH.
std::string quote(std::string_view s);

// A text that came from the server, made safe to write to a terminal: LF and
// TAB stay, every other control character (C0, DEL and the C1 controls
// U+0080 to U+009F) is written with the escapes of quote() ("\r", "\x1b",
// "\u0085"), a byte that is not part of valid UTF-8 as \xHH (so the raw C1
// bytes 0x80 to 0x9F of an 8-bit terminal too), and a backslash as "\\", so
// the form reads back unambiguously. No quotes are added; everything else
// passes unchanged.
std::string escapeControls(std::string_view s);

// ASCII case only: protocol names (charsets, media-type parameters, file
// extensions) compare this way, and no other letters change.
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` with an upper-case ASCII first letter made lower case, as system and
// resolver descriptions are written inside our messages.
std::string lowerInitial(std::string text);

// The standard description of errno value `errnum` with a lower-case initial,
// e.g. "no such file or directory".
std::string systemErrorText(int errnum);
// How a failed file operation reads: "open /etc/postwick.ini: no such file or
// directory" (the operation, a blank, the path, ": " and systemErrorText).
std::string fileErrorText(std::string_view operation, std::string_view path, int errnum);

// Lexical cleaning: repeated slashes folded, "." dropped, "x/.." dropped, ".."
// at the start of an absolute path dropped, no trailing slash but the root,
// empty result ".". Symbolic links are never consulted.
std::string cleanPath(std::string_view path);

}  // namespace postwick::text
