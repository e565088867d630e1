#include "mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base64.h"
#include "text.h"

namespace postwick {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// How quoted-printable treats each byte; a blank is copied unless a line end
// or the end of the text follows it.
enum class QpClass : uint8_t { kEscape, kCopy, kBlank, kLineEnd };

constexpr std::array<QpClass, 256> makeQpClasses() {
  std::array<QpClass, 256> classes{};
  for (auto& c : classes) c = QpClass::kEscape;
  for (int b = '!'; b <= '~'; ++b) classes[b] = QpClass::kCopy;
  classes['='] = QpClass::kEscape;
  classes[' '] = QpClass::kBlank;
  classes['\t'] = QpClass::kBlank;
  classes['\r'] = QpClass::kLineEnd;
  classes['\n'] = QpClass::kLineEnd;
  return classes;
}
constexpr auto kQpClasses = makeQpClasses();

inline QpClass qpClass(char c) { return kQpClasses[static_cast<unsigned char>(c)]; }
inline bool qpCopyable(char c) {
  const QpClass k = qpClass(c);
  return k == QpClass::kCopy || k == QpClass::kBlank;
}

// The end of the run of copyable bytes (blanks included) that starts at `pos`.
// Sixteen bytes at a time skip "!" to "~" and space, which make most of a text.
std::size_t skipCopyable(const char* data, std::size_t pos, std::size_t size) {
  while (pos < size) {
#if defined(__SSE2__)
    if (size - pos >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      // Signed compare: bytes from 0x80 up count as below the space too.
      const __m128i stop = _mm_or_si128(
          _mm_cmplt_epi8(chunk, _mm_set1_epi8(' ')),
          _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('=')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7F))));
      const int mask = _mm_movemask_epi8(stop);
      if (mask == 0) {
        pos += 16;
        continue;
      }
      pos += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    if (!qpCopyable(data[pos])) return pos;
    ++pos;
  }
  return pos;
}

// Builds one output line at a time and hands each finished line to the output
// in a single append.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(std::string& out) : out_(out) {}

  // Copies `count` characters, breaking the line softly whenever it is full.
  void copy(const char* chars, std::size_t count) {
    while (count > 0) {
      if (length_ >= kMaxCopied) softBreak();
      const std::size_t take = std::min(count, kMaxCopied - length_);
      std::memcpy(line_ + length_, chars, take);
      length_ += take;
      chars += take;
      count -= take;
    }
  }

  void escape(unsigned char byte) {
    if (length_ > kMaxBeforeEscape) softBreak();
    line_[length_] = '=';
    line_[length_ + 1] = kHexDigits[byte >> 4];
    line_[length_ + 2] = kHexDigits[byte & 15];
    length_ += 3;
  }

  void endLine() {
    line_[length_++] = '\r';
    line_[length_++] = '\n';
    flush();
  }

  void flush() {
    out_.append(line_, length_);
    length_ = 0;
  }

 private:
  // 75 characters, then "=" of a soft break: 76 before the CR LF.
  static constexpr std::size_t kMaxCopied = 75;
  // An escape written after 72 characters still ends by column 75.
  static constexpr std::size_t kMaxBeforeEscape = 72;

  void softBreak() {
    line_[length_++] = '=';
    endLine();
  }

  std::string& out_;
  char line_[kMaxCopied + 3];
  std::size_t length_ = 0;
};

bool isQEncodedLiteral(unsigned char b) { return b > ' ' && b <= '~' && b != '=' && b != '?' && b != '_'; }

bool isPlainHeaderText(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == ' ' || b == '\t' || (b >= '!' && b <= '~');
  });
}

}  // namespace

void appendQuotedPrintable(std::string_view text, std::string& out) {
  // Room for the worst case, three characters per byte and a soft break per
  // 73 of them, so the output never moves while it is written; capacity that
  // is never touched costs no memory.
  const std::size_t worstCase = out.size() + text.size() * 3 + (text.size() * 3 / 73 + 1) * 3;
  if (out.capacity() < worstCase) out.reserve(std::max(worstCase, out.capacity() * 2));
  QuotedPrintableWriter writer(out);
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    switch (qpClass(data[pos])) {
      case QpClass::kCopy:
      case QpClass::kBlank: {
        const std::size_t runEnd = skipCopyable(data, pos + 1, size);
        const bool atLineEnd = runEnd == size || qpClass(data[runEnd]) == QpClass::kLineEnd;
        const bool trailingBlank = atLineEnd && qpClass(data[runEnd - 1]) == QpClass::kBlank;
        const std::size_t copyEnd = trailingBlank ? runEnd - 1 : runEnd;
        writer.copy(data + pos, copyEnd - pos);
        if (trailingBlank) writer.escape(static_cast<unsigned char>(data[copyEnd]));
        pos = runEnd;
        break;
      }
      case QpClass::kLineEnd:
        pos += data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n' ? 2 : 1;
        writer.endLine();
        break;
      case QpClass::kEscape:
        writer.escape(static_cast<unsigned char>(data[pos]));
        ++pos;
        break;
    }
  }
  writer.flush();
}

std::string encodeQuotedPrintable(std::string_view text) {
  std::string out;
  appendQuotedPrintable(text, out);
  return out;
}

void appendBase64Lines(std::string_view content, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64LinesLength(content.size()));
  writeBase64Lines(content, out.data() + start);
}

std::string encodeBase64Lines(std::string_view content) {
  std::string out;
  appendBase64Lines(content, out);
  return out;
}

std::string encodeHeaderValue(std::string_view charset, std::string_view value) {
  if (isPlainHeaderText(value)) return std::string(value);
  return encodeHeaderWords(charset, value, kEncodedWordText);
}

std::string encodeHeaderWords(std::string_view charset, std::string_view value, std::size_t firstWordText) {
  const bool split = text::equalsIgnoringAsciiCase(charset, "utf-8");
  std::string out;
  out.reserve(value.size() * 3 + (value.size() / 20 + 1) * (charset.size() + 8));
  auto openWord = [&] {
    out += "=?";
    out += charset;
    out += "?q?";
  };
  openWord();
  std::size_t budget = firstWordText;
  std::size_t wordLength = 0;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto lead = static_cast<unsigned char>(value[pos]);
    const std::size_t length = lead < 0x80 ? 1 : text::decodeUtf8(value, pos).length;
    const bool single = lead == ' ' || isQEncodedLiteral(lead);
    const std::size_t cost = single ? 1 : 3 * length;
    if (split && wordLength + cost > budget) {
      // A first word too short for even this character takes the full budget.
      if (wordLength > 0) {
        out += "?= ";
        openWord();
        wordLength = 0;
      }
      budget = kEncodedWordText;
    }
    if (single) {
      out += lead == ' ' ? '_' : static_cast<char>(lead);
    } else {
      for (std::size_t i = pos; i < pos + length; ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        const char escape[3] = {'=', kHexDigits[b >> 4], kHexDigits[b & 15]};
        out.append(escape, 3);
      }
    }
    wordLength += cost;
    pos += length;
  }
  out += "?=";
  return out;
}

}  // namespace postwick
