/*
 * Checks the text helpers against literal inputs and results, mostly in tables whose rows name the
 * case in a failure. The cases centre on bytes that are not valid UTF-8, on Unicode characters
 * that look like space, and on empty input. Escaping, splitting and trimming are all expected to
 * keep malformed bytes in some visible or unchanged form, so nothing of the input is lost.
 */
#include "text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace postwick::text {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Row {
    const char* label;
    std::string input;
    std::string want;
  };
  // The wanted texts are raw strings, so their backslashes are real characters. An input with a
  // NUL inside passes its length, since construction from a plain literal would stop at the NUL.
  const Row rows[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control below 0x80", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable beyond ascii stays", "你好 é", "\"你好 é\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"next line control", "\u0085", R"("\u0085")"},
      {"format character", "\u200b", R"("\u200b")"},
      {"above the BMP printable", "\U0001F600", "\"\U0001F600\""},
      {"above the BMP unassigned", "\U000E0001", R"("\U000e0001")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xe4\xbd", R"("\xe4\xbd")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.want, quote(row.input));
  }
}

// Server text on the terminal: only controls, invalid bytes and the
// backslash change; LF and TAB lay out a multi-line reply and stay.
TEST(EscapeControls, ShowsControlsAndInvalidBytesOnly) {
  struct Row {
    const char* label;
    std::string input;
    std::string want;
  };
  // Some literals are split, as in "\x9b" "2J", because a hex escape takes in each hex digit that
  // follows it.
  const Row rows[] = {
      {"plain text unchanged", "250 2.0.0 Ok: queued as 4Bx", "250 2.0.0 Ok: queued as 4Bx"},
      {"LF and TAB stay", "a\tb\nc", "a\tb\nc"},
      {"CR and the other named ones", "\r\a\b\f\v", R"(\r\a\b\f\v)"},
      {"escape, NUL and DEL", std::string("\x1b[8m\x00\x7f", 6), R"(\x1b[8m\x00\x7f)"},
      {"C1 controls as characters", "\u0085\u009b\u0080\u009f", R"(\u0085\u009b\u0080\u009f)"},
      {"raw C1 bytes are invalid UTF-8", "\x9b" "2J\x85", R"(\x9b2J\x85)"},
      {"other invalid bytes", "Gr\xfc\xdf" "e \xe4\xbd", R"(Gr\xfc\xdfe \xe4\xbd)"},
      {"backslash doubled, so the form reads back", R"(C:\x1b)", R"(C:\\x1b)"},
      {"quotes and other characters unchanged", "\"\u00a0\u200b\u202e\u00fc\U0001F600",
       "\"\u00a0\u200b\u202e\u00fc\U0001F600"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.want, escapeControls(row.input));
  }
}

TEST(UnicodeSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                             0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast to uint32_t prints the code point as a number; C++20 has no stream output for
  // char32_t.
  for (char32_t c : spaces) EXPECT_TRUE(isUnicodeSpace(c)) << std::hex << uint32_t(c);
  // Direct neighbours of the ranges, and characters such as U+200B and U+FEFF that show as nothing
  // yet lack the White_Space property.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(isUnicodeSpace(char32_t(c))) << std::hex << uint32_t(c);
  }
}

TEST(SplitAtSpace, CutsAtRunsAndKeepsInvalidBytes) {
  using Fields = std::vector<std::string>;
  EXPECT_EQ(Fields{}, splitAtSpace(""));
  EXPECT_EQ(Fields{}, splitAtSpace(" \t\u3000 "));
  EXPECT_EQ((Fields{"a@x", "b@y"}), splitAtSpace(" a@x  \tb@y "));
  EXPECT_EQ((Fields{"a@x", "b@y", "c@z"}), splitAtSpace("a@x\u3000b@y\u00a0c@z"));
  // A comma does not separate fields here; the two addresses stay one field.
  EXPECT_EQ((Fields{"a@x,b@y"}), splitAtSpace("a@x,b@y"));
  // 0xC2 0xA0 is a no-break space; a lone 0xA0 byte is invalid UTF-8, not a space.
  EXPECT_EQ((Fields{"a\xa0" "b"}), splitAtSpace("a\xa0" "b"));
  EXPECT_EQ((Fields{"\xff", "\xfe"}), splitAtSpace("\xff \xfe"));
}

TEST(TakeLine, YieldsEachLineWithoutItsLineEnd) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a"}},  // no empty line after the last line end
      {"\n\nb\r\n", {"", "", "b\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> lines;
    // The loop relies on takeLine shortening rest: for "a\nb" it yields "a", leaves "b", then
    // yields "b" and leaves nothing.
    for (std::string_view rest = c.text; !rest.empty();) lines.push_back(takeLine(rest));
    EXPECT_EQ(c.lines, lines);
  }
}

TEST(Trim, RemovesUnicodeSpaceAtTheEnds) {
  EXPECT_EQ("a b", trimSpace("\u3000 a b\r\n\u2029"));
  // The bytes e3 80 begin U+3000, whose full form is e3 80 80.
  EXPECT_EQ("a \xe3\x80", trimSpace("a \xe3\x80"));  // truncated sequence is no space
  EXPECT_EQ("x \t", trimLeftSpace("\u00a0x \t"));
  EXPECT_EQ("\tx", trimRightSpace("\tx\u0085"));
  EXPECT_EQ("", trimSpace(" \t "));
}

TEST(DecodeUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(isValidUtf8("plain 你好 \U0010FFFF"));
  // In order: a lone continuation byte, overlong forms of U+007F and U+0000, a value of 0x110000
  // just past the last code point, a lead byte that UTF-8 does not use, the surrogate U+DFFF, and
  // a sequence cut short.
  for (const char* bad : {"\x80", "\xc1\xbf", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                          "\xed\xbf\xbf", "\xe4\xbd"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << quote(bad);
    // A length of one lets a caller step over the bad byte and try again at the next, which is how
    // two stray bytes come out as two escapes.
    EXPECT_EQ(1u, decodeUtf8(bad, 0).length);
  }
  std::string encoded;
  // One code point for each encoded length from one to four bytes.
  for (char32_t c : {char32_t(0x41), char32_t(0xE9), char32_t(0x4F60), char32_t(0x1F600)}) appendUtf8(encoded, c);
  EXPECT_EQ("A\u00e9\u4f60\U0001F600", encoded);
}

TEST(CleanPath, IsLexical) {
  struct Row {
    const char* input;
    const char* want;
  };
  // A ".." removes the name before it, stays when there is none, and vanishes at the root:
  // "../../a/../b" loses "a" and becomes "../../b", while "/../a" becomes "/a".
  const Row rows[] = {
      {"", "."},          {".", "."},           {"/", "/"},          {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"}, {"a/../b", "b"},      {"a/..", "."},       {"../a", "../a"},
      {"../../a/../b", "../../b"},              {"/../a", "/a"},     {"/a/b/../../..", "/"},
      {"./bin/", "bin"},  {"/usr/local/bin/", "/usr/local/bin"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.want, cleanPath(row.input)) << row.input;
}

TEST(SystemErrorText, StartsInLowerCase) {
  EXPECT_EQ("no such file or directory", systemErrorText(ENOENT));
  EXPECT_EQ("permission denied", systemErrorText(EACCES));
  EXPECT_EQ("is a directory", systemErrorText(EISDIR));
  EXPECT_EQ("connection refused", systemErrorText(ECONNREFUSED));
}

}  // namespace
}  // namespace postwick::text
