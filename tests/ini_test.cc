// The INI syntax of postwick.ini: file text in, the three account values (or
// the exact load error) out. Every file is also fed one byte at a time, which
// must read exactly like the whole text.
#include "ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"

namespace postwick {
namespace {

using namespace std::string_literals;

// `file` is a std::string and not a C string because a case may hold zero bytes, as the UTF-16 one
// does.
struct SyntaxCase {
  const char* label;
  std::string file;
  // "SEND_MAIL|MAIL_KEY|SMTP_SERVER", or "error: " and the load error.
  std::string want;
};

// An absent key and an empty one look the same here: both leave nothing between the bars, so "||"
// means that none of the three has a value.
std::string dump(const Result<Config>& config) {
  if (!config) return "error: " + config.error().message;
  return config->SenderEmail + "|" + std::string(config->EmailPassword.view()) + "|" + config->SMTPServer;
}

std::string global(std::string body) { return "[global]\n" + body; }

// Parses the text twice, once whole and once through a Parser fed single bytes, so that each place
// where a piece can end is tried: inside a byte-order mark, between CR and LF, within a quoted
// value.
void expectStreamingMatches(const std::string& file) {
  const Result<ini::Document> whole = ini::parse(file);
  ini::Parser parser;
  // For an empty file the loop does not run, so this initial status has to count as success for
  // finish() to be reached.
  Status fed;
  for (char byte : file) {
    fed = parser.feed(std::string_view(&byte, 1));
    // Feeding stops at the first error, and finish() is then not called.
    if (!fed) break;
  }
  // An error may come from feed() or only from finish(), for instance for a quote still open at
  // the end of the text. Both end up in one Result, so the comparison below need not tell them
  // apart.
  const Result<ini::Document> streamed = fed ? parser.finish() : Result<ini::Document>(fed.error());
  // Fatal, because the comparison below dereferences both results. It leaves only this function,
  // so runCases goes on with the next case.
  ASSERT_EQ(whole.ok(), streamed.ok());
  if (whole) {
    EXPECT_TRUE(*whole == *streamed) << "byte-by-byte feeding read a different document";
  } else {
    EXPECT_EQ(whole.error().message, streamed.error().message);
  }
}

// The trace puts the case's label into any failure, including those reported inside
// expectStreamingMatches. Each file goes through parseConfig for the three values and then through
// the parser alone for the streaming comparison.
void runCases(const std::vector<SyntaxCase>& cases) {
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dump(parseConfig(c.file)), c.want);
    expectStreamingMatches(c.file);
  }
}

TEST(IniSyntax, LinesSectionsAndEncoding) {
  runCases({
      {"empty file", "", "||"},
      {"blank and comment lines only", " \n# SEND_MAIL = a\n; MAIL_KEY = b\n\t\r\n", "||"},
      {"all three", global("SEND_MAIL = me@example.com\nMAIL_KEY = secret\nSMTP_SERVER = smtp.example.com:465\n"),
       "me@example.com|secret|smtp.example.com:465"},
      {"keys before any header are DEFAULT", "SEND_MAIL = a\nMAIL_KEY = b\nSMTP_SERVER = c:1\n", "||"},
      {"section names compare exactly", "[Global]\nSEND_MAIL = a\n[ global ]\nMAIL_KEY = b\n", "||"},
      {"key names compare exactly", global("send_mail = a\nMAIL_KEY = b\n"), "|b|"},
      {"indentation means nothing", "  [global]\n\tSEND_MAIL = a\n \xE3\x80\x80MAIL_KEY = b\n", "a|b|"},
      {"last line needs no line end", global("MAIL_KEY = b"), "|b|"},
      {"CR LF line ends", "[global]\r\nSEND_MAIL = a\r\nMAIL_KEY = b\r\n\r\nSMTP_SERVER = h:25\r\n", "a|b|h:25"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[global]\nMAIL_KEY = b\n", "|b|"},
      {"FE FF mark", "\xFE\xFF[global]\nMAIL_KEY = b\n", "|b|"},
      {"FF FE mark", "\xFF\xFE[global]\nMAIL_KEY = b\n", "|b|"},
      {"only one mark is skipped", "\xEF\xBB\xBF\xEF\xBB\xBF[global]\n",
       "error: key-value delimiter not found: line 1"},
      {"a mark later on is part of the name", "[global]\n\xEF\xBB\xBFMAIL_KEY = b\n", "||"},
      // The zero byte after the last line feed is a line without a delimiter.
      {"UTF-16 is not converted", "\xFF\xFE[\0g\0l\0o\0b\0a\0l\0]\0\n\0M\0A\0I\0L\0_\0K\0E\0Y\0=\0b\0\n\0"s,
       "error: key-value delimiter not found: line 3"},
      {"text after the header", "[global] anything\nMAIL_KEY = b\n", "|b|"},
      {"a comment holding ] names another section", "[global] # see [x]\nMAIL_KEY = b\n", "||"},
      {"the name runs to the last ]", "[global]]\nMAIL_KEY = b\n", "||"},
      {"a header continues its section",
       global("SEND_MAIL = a\nMAIL_KEY = old\n[other]\nSMTP_SERVER = x:1\n[global]\nMAIL_KEY = new\n"), "a|new|"},
      {"a later key wins", global("MAIL_KEY = one\nMAIL_KEY = two\n"), "|two|"},
      {"first delimiter divides the line (=)", global("SMTP_SERVER = smtp.example.com:587\n"),
       "||smtp.example.com:587"},
      {"first delimiter divides the line (:)", global("SMTP_SERVER : smtp.example.com:587\n"),
       "||smtp.example.com:587"},
      {"= and : inside the value", global("MAIL_KEY=a=b:c\n"), "|a=b:c|"},
  });
}

TEST(IniSyntax, KeyNames) {
  runCases({
      {"double-quoted name", global("\"SEND_MAIL\" = a\n"), "a||"},
      {"backquoted name", global("`MAIL_KEY`: b\n"), "|b|"},
      {"triple-quoted name", global("\"\"\"SMTP_SERVER\"\"\" = c:1\n"), "||c:1"},
      {"white space inside the quotes is trimmed", global("\" MAIL_KEY\t\" = b\n"), "|b|"},
      {"text between closing quote and delimiter is ignored", global("`MAIL_KEY` junk = b\n"), "|b|"},
      {"quoted names may hold delimiters", "\"a=b:c\" = x\n[global]\nMAIL_KEY = %(a=b:c)s\n", "|x|"},
      {"dash keys count per section and restart at every header",
       "- = d1\n- = d2\n[global]\n- = g1\n-=g2\n[global]\n\"-\" = g1again\nMAIL_KEY = `%(#1)s %(#2)s`\n"
       "SEND_MAIL = `%(#3)s`\n",
       "%(#3)s|g1again g2|"},
      {"dash key from DEFAULT", "- = d1\n- = d2\n[global]\nMAIL_KEY = `%(#2)s`\n", "|d2|"},
      {"seven bytes with the line end open three quotes", global("\"\"\"=\"\"\n"),
       "error: missing closing key quote: \"\"\"=\"\"\n"},
      {"six bytes open one quote", global("\"\"\"=\"\""), "error: error creating new key: empty key name"},
      {"empty quoted name", global("`  ` = x\n"), "error: error creating new key: empty key name"},
      {"no delimiter", global("just words\n"), "error: key-value delimiter not found: just ***\n"},
      {"no delimiter, CR LF", "[x]\r\n  broken\r\n", "error: key-value delimiter not found: line 2"},
      {"no delimiter after a quoted name", global("\"name\" value\n"),
       "error: key-value delimiter not found: \"name\" ***\n"},
      {"delimiter first", global("  = x\n"), "error: empty key name: = ***\n"},
      {"delimiter first, no line end", ": x", "error: empty key name: : ***"},
      {"unclosed quoted name", global("\"name = x\n"), "error: missing closing key quote: \"name ***\n"},
      {"an error in any section fails the load", global("MAIL_KEY = b\n[other]\nbroken\n"),
       "error: key-value delimiter not found: line 4"},
      {"unclosed section", "[global\n", "error: unclosed section: [global\n"},
      {"unclosed indented section", "\t[x", "error: unclosed section: [x"},
      {"empty section name", "[] x\n", "error: empty section name"},
  });
}

TEST(IniSyntax, ErrorsHideTheSecretKeyLine) {
  runCases({
      {"mistyped password line", global("MAIL_KEY hunter2\n"), "error: key-value delimiter not found: MAIL_KEY ***\n"},
      {"indented, no line end", global("\t MAIL_KEY hunter2"), "error: key-value delimiter not found: MAIL_KEY ***"},
      {"unclosed double quote", global("\"MAIL_KEY = hunter2\n"), "error: missing closing key quote: \"MAIL_KEY ***\n"},
      {"backquoted, no delimiter", global("`MAIL_KEY` hunter2\n"), "error: key-value delimiter not found: `MAIL_KEY ***\n"},
      {"triple-quoted, no delimiter", global("\"\"\"MAIL_KEY\"\"\" hunter2\r\n"),
       "error: key-value delimiter not found: \"\"\"MAIL_KEY ***\n"},
      {"other keys cut to their first word", global("SEND_MAIL me\n"),
       "error: key-value delimiter not found: SEND_MAIL ***\n"},
      // A line of one word may be the password itself: named by its number,
      // counted from 1 through every line, those inside values too.
      {"password on the line under its key", global("SEND_MAIL = me\nMAIL_KEY =\nHunter2-MyRealPassword\n"),
       "error: key-value delimiter not found: line 4"},
      {"password left at the end, no line end", global("MAIL_KEY = x\r\n\r\n Hunter2"),
       "error: key-value delimiter not found: line 4"},
      {"after a value of several lines", global("SMTP_SERVER = `a\nb`\nSEND_MAIL = x \\\n y\nHunter2\n"),
       "error: key-value delimiter not found: line 6"},
      {"one word in quotes", global("`Hunter2`\n"), "error: key-value delimiter not found: line 2"},
      {"the key's name alone", global("MAIL_KEY\n"), "error: key-value delimiter not found: line 2"},
      // An unclosed value of another key can end on the password line, which
      // the message then quotes as the last line read.
      {"last line read of an unclosed value", global("SMTP_SERVER = `smtp\nMAIL_KEY = hunter2"),
       "error: missing closing key quote from \"`smtp\\n\" to \"MAIL_KEY ***\""},
      {"last line read, indented and quoted", global("SMTP_SERVER = \"\"\"smtp\n \t\"MAIL_KEY\" = hunter2"),
       "error: missing closing key quote from \"\\\"\\\"\\\"smtp\\n\" to \"\\\"MAIL_KEY ***\""},
      {"other last lines cut to their first word", global("SMTP_SERVER = `smtp\n  SEND_MAIL = me"),
       "error: missing closing key quote from \"`smtp\\n\" to \"  SEND_MAIL ***\""},
  });
}

// A password typed where a key line was meant, under whatever key name: a
// quoted line keeps its first word and shows " ***" for the rest, so no load
// error shows what follows a blank.
TEST(IniSyntax, ErrorsShowOnlyTheFirstWordOfALine) {
  runCases({
      {"misspelt key", global("Mail_Key hunter2\n"), "error: key-value delimiter not found: Mail_Key ***\n"},
      {"dashed key", global("MAIL-KEY hunter2\n"), "error: key-value delimiter not found: MAIL-KEY ***\n"},
      {"another word", global("PASSWORD hunter2\n"), "error: key-value delimiter not found: PASSWORD ***\n"},
      {"several blanks and words", global("PASSWORD \t hunter2 and more\n"),
       "error: key-value delimiter not found: PASSWORD ***\n"},
      {"no line end", global("PASSWORD hunter2"), "error: key-value delimiter not found: PASSWORD ***"},
      {"CR LF line end", global("PASSWORD hunter2\r\n"), "error: key-value delimiter not found: PASSWORD ***\n"},
      {"a no-break space is a blank", global("PASSWORD\xC2\xA0hunter2\n"),
       "error: key-value delimiter not found: PASSWORD ***\n"},
      {"one word", global("hunter2\n"), "error: key-value delimiter not found: line 2"},
      {"one word and trailing blanks", global("hunter2 \t\r\n"), "error: key-value delimiter not found: line 2"},
      {"section header", "[my section\n", "error: unclosed section: [my ***\n"},
      {"quoted name", global("`Mail_Key hunter2\n"), "error: missing closing key quote: `Mail_Key ***\n"},
      {"last line read", global("SMTP_SERVER = `smtp\nPASSWORD hunter2"),
       "error: missing closing key quote from \"`smtp\\n\" to \"PASSWORD ***\""},
  });
}

// A plain value first loses its comment, then its outer blanks, then one pair of matching quotes.
// That order is why 'ab#c' becomes 'ab: its closing mark went with the comment, and a single quote
// is not removed. Only backquotes and triple quotes protect # and ;.
TEST(IniSyntax, Values) {
  // A backquoted or triple-quoted value ends at the last such mark on its closing line, and the
  // rest of that line is dropped: `a`b`c gives a`b. Until the closing mark, lines are taken as
  // they stand, so a header or a comment in between is text and a CR LF is kept. When the value of
  // MAIL_KEY is left open, both quoted lines become ***, whichever section it is in.
  runCases({
      {"empty", global("MAIL_KEY =\n"), "||"},
      {"white space only", global("MAIL_KEY = \t \n"), "||"},
      {"trimmed at both ends", global("MAIL_KEY =  ab cd \xC2\xA0\n"), "|ab cd|"},
      {"inline comment", global("MAIL_KEY = ab #cd\nSEND_MAIL = x;y\n"), "x|ab|"},
      {"comment character first", global("MAIL_KEY = #ab\n"), "||"},
      {"backslash does not protect #", global("MAIL_KEY = a\\#b\n"), "|a\\|"},
      {"apostrophes removed", global("MAIL_KEY = ' ab '\n"), "| ab |"},
      {"double quotes removed", global("MAIL_KEY = \"ab\"\n"), "|ab|"},
      {"apostrophes before a comment", global("MAIL_KEY = 'ab' # note\n"), "|ab|"},
      {"quotes do not protect #", global("MAIL_KEY = 'ab#c'\nSEND_MAIL = \"ab;c\"\n"), "\"ab|'ab|"},
      {"quote held inside stays", global("MAIL_KEY = 'a'b'\n"), "|'a'b'|"},
      {"different quotes stay", global("MAIL_KEY = 'ab\"\n"), "|'ab\"|"},
      {"two quotes give the empty text", global("MAIL_KEY = ''\n"), "||"},
      {"one quote stays", global("MAIL_KEY = \"\n"), "|\"|"},
      {"backquotes keep everything", global("MAIL_KEY = ` a#b;c\\ `\n"), "| a#b;c\\ |"},
      {"triple quotes keep everything", global("MAIL_KEY = \"\"\"a#b\"c'\"\"\"\n"), "|a#b\"c'|"},
      {"up to the last mark on the line", global("MAIL_KEY = \"\"\"ab\"\"\" x \"\"\"tail\nSEND_MAIL = `a`b`c\n"),
       "a`b|ab\"\"\" x |"},
      {"three quotes alone at the end are no mark", global("MAIL_KEY = \"\"\""), "|\"\"\"|"},
      {"multi-line backquotes keep line ends", global("MAIL_KEY = `ab\ncd\r\n  ef`gh`ij\nSEND_MAIL = s\n"),
       "s|ab\ncd\r\n  ef`gh|"},
      {"multi-line triple quotes over three lines", global("SMTP_SERVER = \"\"\"a\nb\nc\"\"\"\n"), "||a\nb\nc"},
      {"lines inside a quoted value are not classified",
       global("MAIL_KEY = `a\n[other]\n# not a comment\nbroken`\nSEND_MAIL = s\n"),
       "s|a\n[other]\n# not a comment\nbroken|"},
      {"unclosed, file ends with a line end", global("SMTP_SERVER = \"\"\"abc\r\nmore\n"),
       "error: missing closing key quote from \"\\\"\\\"\\\"abc\\r\\n\" to \"\""},
      {"unclosed, file ends inside a line", global("SMTP_SERVER = `abc\nmore\nlast line"),
       "error: missing closing key quote from \"`abc\\n\" to \"last ***\""},
      {"unclosed on the last line", global("SMTP_SERVER = `abc"),
       "error: missing closing key quote from \"`abc\" to \"\""},
      {"unclosed secret", global("MAIL_KEY = `hunter2\nmore"),
       "error: missing closing key quote from \"***\" to \"***\""},
      {"unclosed secret in another section", "[x]\n\"MAIL_KEY\" = \"\"\"hunter2\n",
       "error: missing closing key quote from \"***\" to \"***\""},
  });
}

// A backslash at the end of an unquoted value joins the next line to it. The backslash goes,
// blanks before it stay, and the next line is trimmed at both ends, so "ab \" followed by "\t cd
// " gives "ab cd".
TEST(IniSyntax, ContinuedValues) {
  // In the chained case a, b and c are joined and the empty line after the last backslash ends the
  // value, so SMTP_SERVER is read as a key again. A joined line is not examined for headers,
  // comments or quotes. Where a closing quote follows the backslash, the backslash is not last on
  // the line and stays in the value.
  runCases({
      {"followed by an empty line", global("MAIL_KEY = ab\\\n\nSEND_MAIL = s\n"), "s|ab|"},
      {"followed by the end of the file", global("MAIL_KEY = ab\\"), "|ab|"},
      {"next line trimmed and appended", global("MAIL_KEY = ab \\\n\t cd  \nSEND_MAIL = s\n"), "s|ab cd|"},
      {"chained", global("MAIL_KEY = a\\\n b\\\n c\\\n\nSMTP_SERVER = h:1\n"), "|abc|h:1"},
      {"white-space-only line ends it", global("MAIL_KEY = a\\\n \t\r\nSMTP_SERVER = h:1\n"), "|a|h:1"},
      {"appended lines are text", global("MAIL_KEY = a\\\n[other] # x\nSEND_MAIL = s\n"), "s|a[other] # x|"},
      {"no comments or quotes in a continued value", global("MAIL_KEY = 'a # b \\\nc'\n"), "|'a # b c'|"},
      {"a backslash inside quotes stays", global("MAIL_KEY = 'ab\\'\nSEND_MAIL = \"s\\\"\nSMTP_SERVER = `h\\`\n"),
       "s\\|ab\\|h\\"},
  });
}

// A reference %(name)s is looked up in the section being read and then in DEFAULT, and what it
// brings in is resolved in turn. A key's reference to itself skips its own section, so SMTP_SERVER
// = %(SMTP_SERVER)s takes DEFAULT's h:25.
TEST(IniSyntax, References) {
  // The outcome can depend on the order of reading: SEND_MAIL, MAIL_KEY, SMTP_SERVER. Reading an
  // absent SEND_MAIL records it as empty in global, which then hides DEFAULT's "d" and gives "[]".
  // SMTP_SERVER has not been read at that point, so DEFAULT's value is still found and gives
  // "[d]". In the circle, an odd number of replacements leaves %(B)s and an even one %(A)s; 99 is
  // odd.
  runCases({
      {"a % without a reference", global("MAIL_KEY = 100%(x\nSEND_MAIL = %()s 50%\n"), "%()s 50%|100%(x|"},
      {"from DEFAULT", "host = d.example\n[global]\nSMTP_SERVER = %(host)s:465\n", "||d.example:465"},
      {"global before DEFAULT", "host = d\n[global]\nhost = g\nSMTP_SERVER = %(host)s:465\n", "||g:465"},
      {"other sections are not consulted", "[x]\nhost = h\n[global]\nSMTP_SERVER = %(host)s\n", "||%(host)s"},
      {"every occurrence", "a = x\n[global]\nMAIL_KEY = %(a)s-%(a)s\n", "|x-x|"},
      {"brought-in references, defined later", global("MAIL_KEY = <%(A)s>\nA = %(B)s\nB = b\n"), "|<b>|"},
      {"the first unresolved one stops", "a = 1\n[global]\nMAIL_KEY = %(nope)s%(a)s\n", "|%(nope)s%(a)s|"},
      {"a broken reference before a good one", "b = 1\n[global]\nMAIL_KEY = %(a)x%(b)s\n", "|%(a)x1|"},
      {"self-reference reads DEFAULT", "SMTP_SERVER = h:25\n[global]\nSMTP_SERVER = %(SMTP_SERVER)s\n", "||h:25"},
      {"self-reference without DEFAULT stays", global("SMTP_SERVER = %(SMTP_SERVER)s\n"), "||%(SMTP_SERVER)s"},
      {"the key being read comes back through another",
       "MAIL_KEY = d\n[global]\nMAIL_KEY = %(A)s\nA = <%(MAIL_KEY)s>\n", "|<d>|"},
      {"a key read before counts as present", "SEND_MAIL = d\n[global]\nMAIL_KEY = [%(SEND_MAIL)s]\n", "|[]|"},
      {"a key read later does not yet", "SMTP_SERVER = d\n[global]\nMAIL_KEY = [%(SMTP_SERVER)s]\n", "|[d]|"},
      {"in quoted and continued values", "a = x\n[global]\nMAIL_KEY = `%(a)s;`\nSEND_MAIL = %(a)s\\\n%(a)s\n",
       "xx|x;|"},
      {"a circle stops after 99 replacements", global("A = %(B)s\nB = %(A)s\nMAIL_KEY = %(A)s\n"), "|%(B)s|"},
  });
}

TEST(IniSyntax, ReferenceGrowthIsCapped) {
  // Each replacement doubles the text; the one that would pass 1 MiB is not made.
  const Result<Config> doubling = parseConfig(global("A = %(A)s%(A)s\nMAIL_KEY = %(A)s\n"));
  // Passing the limit is not a load error: the file loads and the value keeps the references that
  // were not replaced.
  ASSERT_TRUE(doubling);
  std::string want;
  // One reference is 5 bytes, and 17 doublings give 131072 of them, or 655360 bytes. The next
  // doubling would need 1310720 bytes, more than the 1048576 allowed. The size stops this well
  // before the count of 99 replacements would.
  for (int i = 0; i < 131072; ++i) want += "%(A)s";
  EXPECT_EQ(doubling->EmailPassword.size(), want.size());
  // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both long texts. The
  // sizes checked before give a readable hint instead.
  EXPECT_TRUE(doubling->EmailPassword == want);

  // The limit is inclusive: a result of exactly kMaxResolvedSize bytes is accepted.
  const std::string mebibyte(ini::kMaxResolvedSize, 'x');
  const Result<Config> atCap = parseConfig(global("A = " + mebibyte + "\nMAIL_KEY = %(A)s\n"));
  ASSERT_TRUE(atCap);
  EXPECT_EQ(atCap->EmailPassword.size(), mebibyte.size());
  // The leading x makes the value one byte too long, so the replacement is not made and the
  // reference stays in the password as text.
  const Result<Config> overCap = parseConfig(global("A = x" + mebibyte + "\nMAIL_KEY = %(A)s\n"));
  ASSERT_TRUE(overCap);
  EXPECT_EQ(overCap->EmailPassword, "%(A)s");
}

// Looks at the parsed document directly, without the account values. The text has four section
// parts but only two sections: the keys before the first header and those under [DEFAULT] share
// one, and the repeated [s[1]] x] header continues the other.
TEST(IniDocument, SectionsAndKeysAsWritten) {
  const Result<ini::Document> document = ini::parse("a = 1\n[s[1]] x]\nk = v\n[DEFAULT]\nb = 2\n[s[1]] x]\n- = 3\n");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->sections().size(), 2u);
  ASSERT_NE(document->find("DEFAULT", "b"), nullptr);
  EXPECT_EQ(*document->find("DEFAULT", "a"), "1");
  EXPECT_EQ(*document->find("s[1]] x", "k"), "v");
  // The dash key is stored under its number, so it is found as "#1" and not as "-".
  EXPECT_EQ(*document->find("s[1]] x", "#1"), "3");

  const Result<ini::Document> empty = ini::parse("");
  ASSERT_TRUE(empty);
  // DEFAULT exists even when the text is empty, so looking it up does not depend on a key having
  // been written.
  EXPECT_NE(empty->findSection("DEFAULT"), nullptr);
}

// read() changes the document, which is why it is not const here. "k" stands in DEFAULT, yet
// reading it from "global" gives "" and not "v": only references fall back to DEFAULT. Afterwards
// find() sees an empty "k" in "global", a section the text never mentions.
TEST(IniDocument, ReadingAMissingKeyRecordsIt) {
  Result<ini::Document> document = ini::parse("k = v\n");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->read("global", "k"), "");
  ASSERT_NE(document->find("global", "k"), nullptr);
  EXPECT_EQ(*document->find("global", "k"), "");
}

}  // namespace
}  // namespace postwick
