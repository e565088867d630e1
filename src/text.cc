/*
 * Nearly everything that looks at characters here runs the same loop: decodeUtf8() reads one
 * sequence, the caller classifies it, and the position moves on by the decoded length. The
 * trimming, splitting and escaping functions all rest on that loop, so a change in what the
 * decoder accepts changes them too. The trimming functions and takeLine() return views into the
 * caller's bytes, which must outlive the result, while the other text-producing functions build
 * new strings. No mutable state is shared, so calls need no particular order.
 */
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace postwick::text {
namespace {

// Both ends are inclusive; a single character has `first` equal to `last`.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// isPrintable() searches this table by bisection, so the ranges must stay in ascending order and
// must not overlap.
constexpr CodePointRange kPrintableRanges[] = {
#include "unicode_printable.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the highest digit first and drops bits above `digits` digits: 0x1b with two digits takes
// shift 4 for "1", then shift 0 for "b".
void appendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(value >> shift) & 0xF]);
}

}  // namespace

// `pos` must be less than s.size(), since the lead byte is read without a check. The lead byte
// fixes the length, the first payload bits and the smallest code point that needs that length.
DecodedChar decodeUtf8(std::string_view s, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const DecodedChar invalid{0xFFFD, 1, false};
  const unsigned char lead = byteAt(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  // Compared by subtraction, which cannot wrap because `pos` lies inside the text; it also keeps
  // the loop below from reading past the end.
  if (s.size() - pos < length) return invalid;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byteAt(pos + i);
    if ((continuation & 0xC0) != 0x80) return invalid;
    codePoint = (codePoint << 6) | (continuation & 0x3F);
  }
  // Well-formed bits can still be no character: E0 80 80 gives 0, below the minimum 0x800, and F4
  // 90 80 80 gives 0x110000. Surrogates belong to UTF-16 only.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return invalid;
  }
  return {codePoint, length, true};
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar decoded = decodeUtf8(s, pos);
    if (!decoded.valid) return false;
    pos += decoded.length;
  }
  return true;
}

// The caller must pass a real code point, as surrogates and values above 0x10FFFF are not checked
// for. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isPrintable(char32_t c) {
  // Finds the first range that ends at or after `c`. Earlier ranges end too soon and later ones
  // start further on, so this is the one range that can hold `c`.
  const auto* end = std::end(kPrintableRanges);
  const auto* range = std::lower_bound(std::begin(kPrintableRanges), end, c,
                                       [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return range != end && range->first <= c;
}

std::string_view trimLeftSpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const DecodedChar decoded = decodeUtf8(s, pos);
    if (!decoded.valid || !isUnicodeSpace(decoded.codePoint)) break;
    pos += decoded.length;
  }
  return s.substr(pos);
}

// Works backwards by trying ever longer tails. For "x" followed by C2 A0, the tail A0 alone is
// invalid, then C2 A0 decodes as U+00A0 with length 2 and is cut off.
std::string_view trimRightSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // A white-space character is at most 3 bytes long; find the start of the last one.
    bool trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
      const DecodedChar decoded = decodeUtf8(s, end - length);
      // The decoded length must fill the whole tail; otherwise a valid character followed by stray
      // bytes would be taken for the last character.
      if (decoded.valid && decoded.length == length) {
        if (isUnicodeSpace(decoded.codePoint)) {
          end -= length;
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

std::vector<std::string> splitAtSpace(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t fieldStart = 0;
  bool inField = false;
  // Runs of white space yield no empty fields, and an invalid byte counts as field content.
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar decoded = decodeUtf8(s, pos);
    const bool space = decoded.valid && isUnicodeSpace(decoded.codePoint);
    if (space && inField) {
      fields.emplace_back(s.substr(fieldStart, pos - fieldStart));
      inField = false;
    } else if (!space && !inField) {
      fieldStart = pos;
      inField = true;
    }
    pos += decoded.length;
  }
  // A field that reaches the end of the text has no space after it to close it.
  if (inField) fields.emplace_back(s.substr(fieldStart));
  return fields;
}

std::string_view takeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  // Without an LF, `end` is npos and substr() takes all that is left. An empty `rest` gives an
  // empty line as well, so callers must test `rest` before the call to tell the end from a blank
  // line.
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

namespace {

// The escape of one character that quote() and escapeControls() do not pass
// through: a short escape where C has one, else \xHH, \uHHHH or \UHHHHHHHH.
void appendEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default:
      break;
  }
  if (c < 0x80) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

// Bytes below 0x80 always decode as valid, so what arrives here is 0x80 or above and cannot be
// confused with an escaped ASCII character.
void appendInvalidByte(std::string& out, char byte) {
  out += "\\x";
  appendHex(out, static_cast<unsigned char>(byte), 2);
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar decoded = decodeUtf8(s, pos);
    const char32_t c = decoded.codePoint;
    if (!decoded.valid) {
      appendInvalidByte(out, s[pos]);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(s.substr(pos, decoded.length));
    } else {
      appendEscape(out, c);
    }
    pos += decoded.length;
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar decoded = decodeUtf8(s, pos);
    const char32_t c = decoded.codePoint;
    if (!decoded.valid) {
      appendInvalidByte(out, s[pos]);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (isControl(c) && c != '\n' && c != '\t') {
      appendEscape(out, c);
    } else {
      out.append(s.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }
  return out;
}

std::string systemErrorText(int errnum) {
  // Null for a number the C library does not know, hence the fallback such as "errno 9999".
  const char* description = strerrordesc_np(errnum);
  return lowerInitial(description ? description : "errno " + std::to_string(errnum));
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = asciiLower(c);
  return lower;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string lowerInitial(std::string text) {
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

std::string fileErrorText(std::string_view operation, std::string_view path, int errnum) {
  std::string message(operation);
  message.append(" ").append(path).append(": ").append(systemErrorText(errnum));
  return message;
}

// Keeps a stack of elements: "/a/./b/../c" pushes a and b, pops b at "..", pushes c and gives
// "/a/c".
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  // After the last element `pos` becomes size() + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." already on the stack cannot be cancelled by another: "a/../../b" pops a, keeps the
      // second ".." and gives "../b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned.push_back('/');
    cleaned.append(elements[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace postwick::text
