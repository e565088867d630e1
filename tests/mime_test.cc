/*
 * Checks the three mail encodings, quoted-printable text, base64 split into lines and encoded
 * header values, each in two ways. Tables pin exact output for the boundary cases, then generated
 * inputs are encoded, decoded again and compared with what went in. The generators start from
 * fixed seeds, so a failing round comes back on the next run. The quoted-printable and header
 * round trips rely on the decoders in support/mime_decoders.h, the base64 one on decodeBase64.
 */
#include "mime.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base64.h"
#include "support/mime_decoders.h"

namespace postwick {
namespace {

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

// Input and expected output are std::string built from literals, so a row written with a NUL byte
// would be cut short there.
struct EncodeRow {
  const char* label;
  std::string input;
  std::string want;
};

TEST(QuotedPrintable, EncodesLikeTheTable) {
  // A line carries at most 75 characters of text, leaving column 76 for the "=" of a soft break.
  // After 72 letters a three-character escape ends at 75 and fits; after 73 it would end at 76, so
  // the break comes first, even where the text ends right there.
  const std::string a72 = repeat('a', 72);
  const std::string a73 = repeat('a', 73);
  const EncodeRow rows[] = {
      {"empty", "", ""},
      {"printable ASCII copied", "Hello, world! ~{}", "Hello, world! ~{}"},
      {"equals sign", "a=b", "a=3Db"},
      {"multi-byte character", "\xE4\xBD\xA0", "=E4=BD=A0"},
      {"control characters and DEL", "\x01\x1B\x7F\x80\xFF", "=01=1B=7F=80=FF"},
      {"CR LF kept", "a\r\nb", "a\r\nb"},
      {"lone LF becomes CR LF", "a\nb", "a\r\nb"},
      {"lone CR becomes CR LF", "a\rb", "a\r\nb"},
      {"CR CR LF is two line ends", "a\r\r\nb", "a\r\n\r\nb"},
      {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb"},
      {"line end at the end kept", "a\n", "a\r\n"},
      {"space before LF", "ab \nc", "ab=20\r\nc"},
      {"tab before CR LF", "ab\t\r\nc", "ab=09\r\nc"},
      {"space before lone CR", "a \rb", "a=20\r\nb"},
      {"only the last blank escaped", "a  \n", "a =20\r\n"},
      {"space at the end of the text", "ab ", "ab=20"},
      {"tab at the end of the text", "ab\t", "ab=09"},
      {"blank before an escape copied", "a =", "a =3D"},
      {"blank line of spaces", " \n", "=20\r\n"},
      {"75 letters fit one line", repeat('a', 75), repeat('a', 75)},
      {"76 letters break before the last", repeat('a', 76), repeat('a', 75) + "=\r\na"},
      {"80 letters", repeat('a', 80), repeat('a', 75) + "=\r\n" + repeat('a', 5)},
      {"151 letters", repeat('a', 151), repeat('a', 75) + "=\r\n" + repeat('a', 75) + "=\r\na"},
      {"escape after 72 fits", a72 + "=", a72 + "=3D"},
      {"escape after 73 breaks", a73 + "=", a73 + "=\r\n=3D"},
      {"copy after an escape ending at 75", a72 + "=b", a72 + "=3D=\r\nb"},
      {"character split between lines", a72 + "\xE4\xBD\xA0", a72 + "=E4=\r\n=BD=A0"},
      {"blank copied before a soft break", repeat('a', 74) + " b", repeat('a', 74) + " =\r\nb"},
      {"escaped blank after 73 breaks", a73 + " ", a73 + "=\r\n=20"},
      {"escaped blank after 72 fits", a72 + " \n", a72 + "=20\r\n"},
      {"line end resets the count", repeat('a', 70) + "\n" + repeat('b', 75),
       repeat('a', 70) + "\r\n" + repeat('b', 75)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encodeQuotedPrintable(row.input), row.want);
    // The existing text ends in a line end, so the appended part starts at column zero and must
    // equal the stand-alone encoding.
    std::string appended = "head\r\n";
    appendQuotedPrintable(row.input, appended);
    EXPECT_EQ(appended, "head\r\n" + row.want);
  }
}

// An empty alphabet means any byte value, and testing for it first also keeps the modulo from
// dividing by zero. Otherwise single bytes are drawn, so multi-byte characters in the alphabet
// mostly come out as broken sequences.
std::string randomBytes(std::mt19937& rng, std::size_t size, std::string_view alphabet = {}) {
  std::string out(size, '\0');
  for (auto& c : out) {
    c = alphabet.empty() ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
  }
  return out;
}

// Mixed texts with many blanks and line ends exercise every soft-break rule;
// the strict decoder and the line check catch any misplaced break or escape.
TEST(QuotedPrintable, DecodesBackWithLinesOfAtMost76) {
  std::mt19937 rng(7);
  constexpr std::string_view kAlphabet = "ab \t\r\n=\xE4\xBD\xA0.";
  for (int round = 0; round < 500; ++round) {
    // Odd rounds draw from the small alphabet, where blanks and line ends often meet; even rounds
    // cover all byte values. Lengths run from 0 to 399.
    const std::string input = randomBytes(rng, rng() % 400, round % 2 ? kAlphabet : "");
    const std::string encoded = encodeQuotedPrintable(input);
    const auto decoded = testing::decodeQuotedPrintable(encoded);
    ASSERT_TRUE(decoded.has_value()) << testing::normalizeLineEnds(input);
    // The comparison is with normalized line ends because the encoder writes a lone CR or LF as CR
    // LF: "a\rb" comes back as "a\r\nb".
    ASSERT_EQ(*decoded, testing::normalizeLineEnds(input));
    const auto longest = testing::longestCrLfLine(encoded);
    ASSERT_TRUE(longest.has_value());
    ASSERT_LE(*longest, 76u);
    // A blank never ends a line or the text unescaped.
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] != ' ' && encoded[i] != '\t') continue;
      // The size test must come first, as it guards the read of the next byte. A blank before a
      // soft break passes, since the "=" then ends the line.
      ASSERT_TRUE(i + 1 < encoded.size() && encoded[i + 1] != '\r') << "unescaped blank at " << i;
    }
  }
}

TEST(Base64Lines, SplitsIn57ByteGroups) {
  // 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters without padding.
  const std::string line76 = encodeBase64(repeat('x', 57));
  ASSERT_EQ(line76.size(), 76u);
  const EncodeRow rows[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg==\r\n"},
      {"two bytes", "fo", "Zm8=\r\n"},
      {"three bytes", "foo", "Zm9v\r\n"},
      {"57 bytes", repeat('x', 57), line76 + "\r\n"},
      {"58 bytes", repeat('x', 58), line76 + "\r\neA==\r\n"},
      {"114 bytes", repeat('x', 114), line76 + "\r\n" + line76 + "\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encodeBase64Lines(row.input), row.want);
  }
}

TEST(Base64Lines, DecodesBackAndStreamsIdentically) {
  std::mt19937 rng(11);
  // The sizes sit on and beside multiples of 57, where a line is just short, full or just begun;
  // the last two are long enough to be streamed in several pieces.
  for (std::size_t size : {1u, 56u, 57u, 58u, 113u, 114u, 115u, 1000u, 57u * 70 + 3}) {
    SCOPED_TRACE(size);
    const std::string content = randomBytes(rng, size);
    const std::string whole = encodeBase64Lines(content);

    std::string joined;
    std::size_t lineStart = 0;
    while (lineStart < whole.size()) {
      const std::size_t end = whole.find("\r\n", lineStart);
      ASSERT_NE(end, std::string::npos);
      const std::size_t length = end - lineStart;
      // Only the last line may be shorter than 76, and it too must end in CR LF.
      EXPECT_TRUE(length == 76 || end + 2 == whole.size()) << "short line before the last";
      joined += whole.substr(lineStart, length);
      lineStart = end + 2;
    }
    // The joined lines form one valid base64 text because full lines hold whole groups of three
    // bytes, so padding can occur only at the very end.
    const auto decoded = decodeBase64(joined);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, content);

    std::string streamed = "prefix";
    // Pieces must be multiples of 57 bytes, or a short line would land in the middle. 1000 bytes
    // go as five pieces of 171 and one of 145, which substr clamps.
    for (std::size_t offset = 0; offset < size; offset += 57 * 3) {
      appendBase64Lines(std::string_view(content).substr(offset, 57 * 3), streamed);
    }
    EXPECT_EQ(streamed, "prefix" + whole);
  }
}

TEST(HeaderValue, EncodesLikeTheTable) {
  // "=?UTF-8?q?" takes 10 characters and "?=" 2, so 63 remain for text in a word of 75.
  const std::string a63 = repeat('a', 63);
  struct Row {
    const char* label;
    std::string charset;
    std::string value;
    std::string want;
  };
  // Printable ASCII and tabs pass through untouched, even "=?_". One other byte, a CR or LF
  // included, gets the whole value encoded, with spaces as "_". Splitting at 63 happens only for
  // UTF-8, between characters: after 62 letters a character of nine encoded characters moves whole
  // to the next word.
  const Row rows[] = {
      {"empty", "UTF-8", "", ""},
      {"plain ASCII unchanged", "UTF-8", "Re: [x] 100% =?_ ok", "Re: [x] 100% =?_ ok"},
      {"tabs unchanged", "UTF-8", "a\tb", "a\tb"},
      {"two characters and a word", "UTF-8", "\xE4\xBD\xA0\xE5\xA5\xBD world",
       "=?UTF-8?q?=E4=BD=A0=E5=A5=BD_world?="},
      {"line break never a second line", "UTF-8", "Hi\r\nBcc: x@example.com",
       "=?UTF-8?q?Hi=0D=0ABcc:_x@example.com?="},
      {"specials and tab escaped in a word", "UTF-8", "\xC3\xA9=?_\t", "=?UTF-8?q?=C3=A9=3D=3F=5F=09?="},
      {"invalid byte escaped", "UTF-8", "a\xFF", "=?UTF-8?q?a=FF?="},
      {"charset written as passed", "utf-8", "\xC3\xA9", "=?utf-8?q?=C3=A9?="},
      {"70 letters and a character", "UTF-8", repeat('a', 70) + "\xE4\xBD\xA0",
       "=?UTF-8?q?" + a63 + "?= =?UTF-8?q?aaaaaaa=E4=BD=A0?="},
      {"character never split", "UTF-8", repeat('a', 62) + "\xE4\xBD\xA0",
       "=?UTF-8?q?" + repeat('a', 62) + "?= =?UTF-8?q?=E4=BD=A0?="},
      {"budget filled exactly", "UTF-8", repeat('a', 54) + "\xE4\xBD\xA0" + "b",
       "=?UTF-8?q?" + repeat('a', 54) + "=E4=BD=A0?= =?UTF-8?q?b?="},
      {"lower-case UTF-8 splits too", "utf-8", a63 + "\xC3\xA9", "=?utf-8?q?" + a63 + "?= =?utf-8?q?=C3=A9?="},
      {"other charsets never split", "ISO-8859-1", repeat('a', 70) + "\xE9",
       "=?ISO-8859-1?q?" + repeat('a', 70) + "=E9?="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encodeHeaderValue(row.charset, row.value), row.want);
  }
}

// The words of a folded field: encoded whatever the value holds, the first
// word shorter so that the field's name fits beside it.
TEST(HeaderValue, WordsWithAShorterFirstWord) {
  struct Row {
    const char* label;
    std::string value;
    // Counts encoded characters between "?q?" and "?=" in the first word. With room for 5, a
    // 12-character escape sequence cannot fit, so the limit gives way rather than leave an empty
    // word, and both characters share one word.
    std::size_t firstWordText;
    std::string want;
  } rows[] = {
      {"plain text encoded too", "a b", 57, "=?UTF-8?q?a_b?="},
      {"the first word ends early", repeat('a', 60), 57,
       "=?UTF-8?q?" + repeat('a', 57) + "?= =?UTF-8?q?aaa?="},
      {"a character never split at the first word's end", repeat('a', 55) + "\xE4\xBD\xA0", 57,
       "=?UTF-8?q?" + repeat('a', 55) + "?= =?UTF-8?q?=E4=BD=A0?="},
      {"no empty first word", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5,
       "=?UTF-8?q?=F0=9F=98=80=F0=9F=98=80?="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encodeHeaderWords("UTF-8", row.value, row.firstWordText), row.want);
  }
}

TEST(HeaderValue, WordsDecodeBackWithinTheirLength) {
  std::mt19937 rng(3);
  constexpr std::string_view kAlphabet = "ab _=?\t\r\n\xE4\xBD\xA0\xF0\x9F\x98\x80\xC3\xA9\xFF";
  for (int round = 0; round < 500; ++round) {
    // The trailing non-ASCII character forces encoding; a plain value would be returned unchanged,
    // with no words to decode.
    const std::string value = randomBytes(rng, rng() % 200, kAlphabet) + "\xC3\xA9";
    const std::string encoded = encodeHeaderValue("UTF-8", value);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    const auto decoded = testing::decodeQWords(encoded, "UTF-8", 75);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    // Line ends must match exactly here, unlike in quoted-printable text, because CR and LF are
    // escaped as =0D and =0A.
    EXPECT_EQ(*decoded, value);
  }
}

}  // namespace
}  // namespace postwick
