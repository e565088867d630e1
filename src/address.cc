#include "address.h"

#include <optional>
#include <vector>

#include "base64.h"
#include "mime.h"
#include "text.h"

namespace postwick {
namespace {

// RFC 5322 atext among the ASCII characters; every byte from 0x80 up counts as
// atext too (RFC 6532), checked separately because it needs UTF-8 decoding.
bool isAsciiAtext(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Controls other than TAB, which no atom, quoted string or comment may hold.
bool isForbiddenControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// How an atom run is read: a dot-atom of an addr-spec, whose dots are checked,
// or a display-name word, which is lenient so that a malformed address still
// reads as a name and gets the precise "no angle-addr" message.
enum class AtomKind { DotAtom, PhraseWord };

bool isAtomByte(unsigned char c, AtomKind kind) {
  if (isAsciiAtext(c) || c == '.') return true;
  if (kind == AtomKind::DotAtom) return false;
  switch (c) {
    case '(': case ')': case ',': case ';': case '@': case '[': case '\\': case ']':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decodeQText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An RFC 2047 encoded word, decoded to UTF-8. Yields nothing for a word that is
// no well-formed encoded word (it is then kept as written, RFC 2047 section
// 6.3), and fails only for a character set other than the three we read.
Result<std::optional<std::string>> decodeEncodedWord(std::string_view word) {
  using Decoded = std::optional<std::string>;
  if (word.size() < 9 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") {
    return Decoded{};
  }
  const std::string_view inner = word.substr(2, word.size() - 4);
  const std::size_t charsetEnd = inner.find('?');
  if (charsetEnd == 0 || charsetEnd == std::string_view::npos || charsetEnd + 2 >= inner.size() ||
      inner[charsetEnd + 2] != '?') {
    return Decoded{};
  }
  const char encoding = inner[charsetEnd + 1];
  const std::string_view encodedText = inner.substr(charsetEnd + 3);
  if (encodedText.empty() || encodedText.find('?') != std::string_view::npos) return Decoded{};
  if (encoding != 'b' && encoding != 'B' && encoding != 'q' && encoding != 'Q') return Decoded{};

  std::string_view charset = inner.substr(0, charsetEnd);
  charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
  enum class Charset { Utf8, Latin1, Ascii } kind;
  if (text::equalsIgnoringAsciiCase(charset, "utf-8")) {
    kind = Charset::Utf8;
  } else if (text::equalsIgnoringAsciiCase(charset, "iso-8859-1")) {
    kind = Charset::Latin1;
  } else if (text::equalsIgnoringAsciiCase(charset, "us-ascii")) {
    kind = Charset::Ascii;
  } else {
    return makeError("charset not supported: " + text::quote(inner.substr(0, charsetEnd)));
  }

  std::string bytes;
  if (encoding == 'b' || encoding == 'B') {
    auto decoded = decodeBase64(encodedText);
    if (!decoded) return Decoded{};
    bytes = std::move(decoded).value();
  } else {
    auto decoded = decodeQText(encodedText);
    if (!decoded) return Decoded{};
    bytes = std::move(*decoded);
  }
  if (kind == Charset::Utf8) return Decoded{std::move(bytes)};
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (kind == Charset::Latin1) {
      text::appendUtf8(out, c);
    } else {
      text::appendUtf8(out, c < 0x80 ? char32_t{c} : char32_t{0xFFFD});
    }
  }
  return Decoded{std::move(out)};
}

// The words of a display name joined by single spaces, except that the white
// space between two adjacent encoded words disappears (RFC 2047 section 6.2).
class NameBuilder {
 public:
  void add(std::string_view word, bool encoded) {
    if (!empty_ && !(encoded && previousEncoded_)) name_ += ' ';
    name_ += word;
    empty_ = false;
    previousEncoded_ = encoded;
  }
  bool empty() const { return empty_; }
  std::string take() { return std::move(name_); }

 private:
  std::string name_;
  bool empty_ = true;
  bool previousEncoded_ = false;
};

using Mailboxes = std::vector<ParsedAddress>;

class AddressParser {
 public:
  explicit AddressParser(std::string_view text) : text_(text) {}

  Result<ParsedAddress> parseSingle() {
    auto mailboxes = parseAddress(true);
    if (!mailboxes) return std::move(mailboxes).takeError();
    if (!skipCfws()) return commentError();
    if (!atEnd()) return makeError("mail: expected single address, got " + text::quote(rest()));
    if (mailboxes->empty()) return makeError("mail: empty group");
    if (mailboxes->size() > 1) return makeError("mail: group with multiple addresses");
    return std::move(mailboxes->front());
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  bool peekIs(char c) const { return !atEnd() && text_[pos_] == c; }
  bool consume(char c) {
    if (!peekIs(c)) return false;
    ++pos_;
    return true;
  }
  std::string_view rest() const { return text_.substr(pos_); }
  void skipBlanks() {
    while (!atEnd() && isBlank(text_[pos_])) ++pos_;
  }
  static Error commentError() { return makeError("mail: misformatted parenthetical comment"); }

  // address = mailbox / group. A group is read only at the top level; its
  // mailboxes come back as the list, a lone mailbox as a list of one.
  Result<Mailboxes> parseAddress(bool allowGroup) {
    skipBlanks();
    if (atEnd()) return makeError("mail: no address");

    // The addr-spec grammar is the narrower one, so it is tried first; when it
    // fails, the same text is read again as name-addr or group.
    const std::size_t start = pos_;
    if (auto spec = readAddrSpec(); spec.ok()) {
      skipBlanks();
      if (peekIs('(')) {
        auto name = readCommentAsName();
        if (!name) return std::move(name).takeError();
        spec->Name = std::move(*name);
      }
      return Mailboxes{std::move(*spec)};
    }
    pos_ = start;

    std::string displayName;
    if (!peekIs('<')) {
      auto phrase = readPhrase();
      if (!phrase) return std::move(phrase).takeError();
      displayName = std::move(*phrase);
    }
    skipBlanks();
    if (allowGroup && consume(':')) return readGroupList();
    if (!consume('<')) return missingAngleAddr(displayName);
    auto spec = readAddrSpec();
    if (!spec) return std::move(spec).takeError();
    if (!consume('>')) return makeError("mail: unclosed angle-addr");
    spec->Name = std::move(displayName);
    return Mailboxes{std::move(*spec)};
  }

  // A name of atom characters and dots alone may have lacked only "@domain";
  // anything else can only have been meant as a display name.
  static Error missingAngleAddr(std::string_view displayName) {
    for (const char c : displayName) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80 && !isAsciiAtext(byte) && byte != '.') return makeError("mail: no angle-addr");
    }
    return makeError("mail: missing '@' or angle-addr");
  }

  // group-list after the ":": mailboxes separated by ",", closed by ";".
  Result<Mailboxes> readGroupList() {
    Mailboxes group;
    skipBlanks();
    if (consume(';')) {
      if (!skipCfws()) return commentError();
      return group;
    }
    for (;;) {
      auto mailbox = parseAddress(false);
      if (!mailbox) return std::move(mailbox).takeError();
      for (auto& member : *mailbox) group.push_back(std::move(member));
      if (!skipCfws()) return commentError();
      if (consume(';')) break;
      if (!consume(',')) return makeError("mail: expected comma");
    }
    if (!skipCfws()) return commentError();
    return group;
  }

  // addr-spec = local-part "@" domain. Blanks may come before the local part
  // and the domain; the "@" and the ">" must follow directly, as the messages
  // say. The local part comes back unquoted.
  Result<ParsedAddress> readAddrSpec() {
    skipBlanks();
    if (atEnd()) return makeError("mail: no addr-spec");
    ParsedAddress address;
    if (peekIs('"')) {
      auto local = readQuotedString();
      if (!local) return std::move(local).takeError();
      if (local->empty()) return makeError("mail: empty quoted string in addr-spec");
      address.LocalPart = std::move(*local);
    } else {
      auto local = readAtom(AtomKind::DotAtom);
      if (!local) return std::move(local).takeError();
      address.LocalPart = std::string(*local);
    }
    if (!consume('@')) return makeError("mail: missing @ in addr-spec");
    skipBlanks();
    if (atEnd()) return makeError("mail: no domain in addr-spec");
    auto domain = readAtom(AtomKind::DotAtom);
    if (!domain) return std::move(domain).takeError();
    address.Domain = std::string(*domain);
    return address;
  }

  // phrase = 1*word, with comments allowed between the words (obs-phrase). A
  // later word that cannot be read ends the phrase in front of it, so the text
  // from there on is judged as what follows a display name; only a later
  // encoded word in a character set we cannot read stays as written instead
  // (RFC 2047 section 6.2), so no part of the name is lost.
  Result<std::string> readPhrase() {
    NameBuilder name;
    for (;;) {
      if (!name.empty() && !skipCfws()) return commentError();
      if (atEnd()) break;
      const std::size_t wordStart = pos_;
      bool encoded = false;
      auto word = readWord(name.empty(), encoded);
      if (!word) {
        if (name.empty()) return makeError("mail: missing word in phrase: " + word.error().message);
        pos_ = wordStart;
        break;
      }
      name.add(*word, encoded);
    }
    return name.take();
  }

  // word = quoted-string / atom; an atom that is an encoded word is decoded.
  Result<std::string> readWord(bool firstWord, bool& encoded) {
    encoded = false;
    if (peekIs('"')) return readQuotedString();
    auto atom = readAtom(AtomKind::PhraseWord);
    if (!atom) return std::move(atom).takeError();
    auto decoded = decodeEncodedWord(*atom);
    if (!decoded) {
      if (firstWord) return std::move(decoded).takeError();
      return std::string(*atom);
    }
    if (!decoded->has_value()) return std::string(*atom);
    encoded = true;
    return std::move(**decoded);
  }

  // One run of atom characters. Invalid UTF-8 is reported before the dots are
  // judged, with the text from the start of the run.
  Result<std::string_view> readAtom(AtomKind kind) {
    const std::size_t start = pos_;
    std::size_t end = pos_;
    while (end < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c < 0x80) {
        if (!isAtomByte(c, kind)) break;
        ++end;
        continue;
      }
      const text::DecodedChar decoded = text::decodeUtf8(text_, end);
      if (!decoded.valid) {
        return makeError("mail: invalid utf-8 in address: " + text::quote(text_.substr(start)));
      }
      end += decoded.length;
    }
    if (end == start) return makeError("mail: invalid string");
    const std::string_view atom = text_.substr(start, end - start);
    if (kind == AtomKind::DotAtom) {
      if (atom.front() == '.') return makeError("mail: leading dot in atom");
      if (atom.find("..") != std::string_view::npos) return makeError("mail: double dot in atom");
      if (atom.back() == '.') return makeError("mail: trailing dot in atom");
    }
    pos_ = end;
    return atom;
  }

  // quoted-string, at its opening quote; returns the content with the
  // backslash of each quoted pair removed.
  Result<std::string> readQuotedString() {
    const std::size_t open = pos_;
    std::size_t i = pos_ + 1;
    std::string content;
    for (;;) {
      if (i >= text_.size()) return makeError("mail: unclosed quoted-string");
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c == '\\') {
        if (++i >= text_.size()) return makeError("mail: unclosed quoted-string");
        c = static_cast<unsigned char>(text_[i]);
      }
      if (c < 0x80) {
        if (isForbiddenControl(c)) {
          return makeError("mail: bad character in quoted-string: " + text::quote(text_.substr(open)));
        }
        content += static_cast<char>(c);
        ++i;
        continue;
      }
      const text::DecodedChar decoded = text::decodeUtf8(text_, i);
      if (!decoded.valid) {
        return makeError("mail: invalid utf-8 in quoted-string: " + text::quote(text_.substr(open)));
      }
      content.append(text_.substr(i, decoded.length));
      i += decoded.length;
    }
    pos_ = i + 1;
    return content;
  }

  // Spaces, TABs and comments; false for a comment that is not closed or that
  // holds a control character.
  bool skipCfws() {
    for (;;) {
      skipBlanks();
      if (!peekIs('(')) return true;
      if (!readComment()) return false;
    }
  }

  // comment = "(" *(ctext / quoted-pair / comment) ")", at its "("; returns
  // the content inside the outer parentheses, quoted pairs resolved.
  std::optional<std::string> readComment() {
    std::string content;
    int depth = 0;
    for (std::size_t i = pos_; i < text_.size(); ++i) {
      char c = text_[i];
      if (isForbiddenControl(static_cast<unsigned char>(c))) return std::nullopt;
      if (c == '\\') {
        if (++i >= text_.size()) return std::nullopt;
        c = text_[i];
        if (isForbiddenControl(static_cast<unsigned char>(c))) return std::nullopt;
        content += c;
        continue;
      }
      if (c == '(') {
        if (depth++ == 0) continue;
      } else if (c == ')') {
        if (--depth == 0) {
          pos_ = i + 1;
          return content;
        }
      }
      content += c;
    }
    return std::nullopt;
  }

  // The comment after a bare addr-spec, read as a display name: its words
  // joined by single spaces, encoded words decoded. A word in a character set
  // we cannot read stays as written (RFC 2047 section 6.2).
  Result<std::string> readCommentAsName() {
    auto comment = readComment();
    if (!comment) return commentError();
    NameBuilder name;
    const std::string_view content = *comment;
    std::size_t i = 0;
    while (i < content.size()) {
      if (isBlank(content[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < content.size() && !isBlank(content[end])) ++end;
      const std::string_view word = content.substr(i, end - i);
      auto decoded = decodeEncodedWord(word);
      if (decoded.ok() && decoded->has_value()) {
        name.add(**decoded, true);
      } else {
        name.add(word, false);
      }
      i = end;
    }
    return name.take();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The local part as RFC 5322 and RFC 5321 write it: a dot-atom as it is,
// anything else as a quoted string.
bool isDotAtom(std::string_view local) {
  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  if (local.find("..") != std::string_view::npos) return false;
  for (const char c : local) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && byte != '.' && !isAsciiAtext(byte)) return false;
  }
  return true;
}

void appendQuoted(std::string_view content, std::string& out) {
  out += '"';
  for (const char c : content) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void appendLocalPart(std::string_view local, std::string& out) {
  if (isDotAtom(local)) {
    out += local;
  } else {
    appendQuoted(local, out);
  }
}

// B words of at most 45 bytes of the name each, never dividing a character
// (an invalid byte counts as a character of its own).
std::string encodeNameBase64(std::string_view name) {
  constexpr std::size_t kMaxBytesPerWord = 45;
  std::string out;
  std::size_t chunkStart = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t chunkEnd) {
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?";
    appendBase64(name.substr(chunkStart, chunkEnd - chunkStart), out);
    out += "?=";
    chunkStart = chunkEnd;
  };
  while (i < name.size()) {
    const std::size_t length = text::decodeUtf8(name, i).length;
    if (i + length - chunkStart > kMaxBytesPerWord) flush(i);
    i += length;
  }
  if (chunkStart < name.size()) flush(name.size());
  return out;
}

bool isPlainNameText(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte >= 0x20 && byte <= 0x7e) && byte != '\t') return false;
  }
  return true;
}

// Characters that RFC 2047 section 5(3) keeps out of a Q-encoded word in a
// phrase but the Q encoder would copy; a name holding one goes out in B.
bool needsBase64(std::string_view name) {
  return name.find_first_of("\"#$%&'(),.:;<>@[\\]^`{|}~") != std::string_view::npos;
}

void appendDisplayName(std::string_view name, std::string& out) {
  if (isPlainNameText(name)) {
    appendQuoted(name, out);
  } else if (needsBase64(name)) {
    out += encodeNameBase64(name);
  } else {
    out += encodeHeaderValue("utf-8", name);
  }
}

// The pieces of a header value between the commas that separate addresses: a
// comma inside a quoted string, a comment or angle brackets belongs to its
// address.
std::vector<std::string_view> splitAddressList(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  bool inQuotes = false;
  bool inAngle = false;
  int commentDepth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (inQuotes || commentDepth > 0) {
      if (c == '\\') {
        ++i;
      } else if (inQuotes) {
        inQuotes = c != '"';
      } else if (c == '(') {
        ++commentDepth;
      } else if (c == ')') {
        --commentDepth;
      }
      continue;
    }
    switch (c) {
      case '"': inQuotes = true; break;
      case '(': commentDepth = 1; break;
      case '<': inAngle = true; break;
      case '>': inAngle = false; break;
      case ',':
        if (!inAngle) {
          pieces.push_back(value.substr(pieceStart, i - pieceStart));
          pieceStart = i + 1;
        }
        break;
      default: break;
    }
  }
  pieces.push_back(value.substr(pieceStart));
  return pieces;
}

}  // namespace

Result<ParsedAddress> parseAddress(std::string_view text) { return AddressParser(text).parseSingle(); }

std::string formatAddress(const ParsedAddress& address) {
  std::string out;
  if (!address.Name.empty()) {
    appendDisplayName(address.Name, out);
    out += ' ';
  }
  out += '<';
  appendLocalPart(address.LocalPart, out);
  out += '@';
  out += address.Domain;
  out += '>';
  return out;
}

std::vector<std::string> formatAddressPieces(std::string_view headerValue) {
  std::vector<std::string> pieces;
  for (const std::string_view piece : splitAddressList(headerValue)) {
    if (auto address = parseAddress(piece); address.ok()) {
      pieces.push_back(formatAddress(*address));
    } else {
      pieces.emplace_back(piece);
    }
  }
  return pieces;
}

std::string formatAddressList(std::string_view headerValue) {
  const std::vector<std::string> pieces = formatAddressPieces(headerValue);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += pieces[i];
  }
  return out;
}

std::string envelopeAddress(const ParsedAddress& address) {
  std::string out;
  appendLocalPart(address.LocalPart, out);
  out += '@';
  out += address.Domain;
  return out;
}

}  // namespace postwick
