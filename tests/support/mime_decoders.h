// Small, strict decoders for reading back what the MIME encoders write, shared
// by the unit tests and the fuzz target. They accept only the forms the
// encoders promise (CR LF line ends, upper-case hex, single spaces between
// words) and return nothing on anything else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace postwick::testing {

inline int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable back to bytes; hard line ends come back as CR LF.
inline std::optional<std::string> decodeQuotedPrintable(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size();) {
    const char c = encoded[i];
    if (c == '=') {
      if (encoded.substr(i + 1, 2) == "\r\n") {
        i += 3;
        continue;
      }
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = upperHexValue(encoded[i + 1]);
      const int low = upperHexValue(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 3;
    } else if (c == '\r') {
      if (encoded.substr(i, 2) != "\r\n") return std::nullopt;
      out += "\r\n";
      i += 2;
    } else if (c == '\n') {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Every line end of `text` (CR LF, lone CR, lone LF) written as CR LF.
inline std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// The length of the longest line of `text`, CR LF not counted; nothing when a
// CR or LF appears outside a CR LF pair.
inline std::optional<std::size_t> longestCrLfLine(std::string_view text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    longest = std::max(longest, line.size());
    start = end + 2;
  }
  return longest;
}

// A row of "=?charset?q?...?=" words separated by single spaces back to the
// bytes of the value; each word's length is checked against `maxWord`.
inline std::optional<std::string> decodeQWords(std::string_view encoded, std::string_view charset,
                                               std::size_t maxWord) {
  const std::string prefix = "=?" + std::string(charset) + "?q?";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = encoded.find("?=", pos + prefix.size());
    if (encoded.substr(pos, prefix.size()) != prefix || end == std::string_view::npos) return std::nullopt;
    if (end + 2 - pos > maxWord) return std::nullopt;
    const std::string_view body = encoded.substr(pos + prefix.size(), end - pos - prefix.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '_') {
        out += ' ';
      } else if (c == '=') {
        if (i + 2 >= body.size()) return std::nullopt;
        const int high = upperHexValue(body[i + 1]);
        const int low = upperHexValue(body[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
      } else if (c > ' ' && c <= '~' && c != '?') {
        out += c;
      } else {
        return std::nullopt;
      }
    }
    pos = end + 2;
    if (pos == encoded.size()) return out;
    if (encoded[pos] != ' ') return std::nullopt;
    ++pos;
  }
}

}  // namespace postwick::testing
