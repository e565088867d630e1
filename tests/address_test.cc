/*
 * Checks how mail address text is parsed and how parsed addresses are written back for headers and
 * for the SMTP envelope. Most tests are tables of rows run through a loop, with the row's label
 * attached to a failure. Parser rows go through checkParses, which flattens the result with dump
 * so that a name, an address or an error message is compared as one string. The formatter tests
 * start from address parts or address text and compare the written form directly. A round-trip
 * test joins the two halves: what the formatter writes must parse back to the same three fields.
 */
#include "address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postwick {
namespace {

std::string dump(const Result<ParsedAddress>& result) {
  if (!result.ok()) return "error{" + result.error().message + "}";
  return "name{" + result->Name + "} addr{" + result->bare() + "}";
}

// One input and its expected text, shared by the parser, list and envelope tests.
struct ParseCase {
  const char* label;
  // The rows build this from C string literals, so a zero byte inside a literal would end the
  // input early. Such a case needs a string built with an explicit length.
  std::string input;
  // In the parser tests this is dump's format; in the list and envelope tests it is the function's
  // plain output.
  std::string want;
};

// Runs the rows with EXPECT rather than ASSERT, so one failing row does not hide the ones after
// it. As the rows share a single assertion line, the trace label and the printed input are what
// tell them apart.
void checkParses(const std::vector<ParseCase>& cases) {
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.want, dump(parseAddress(row.input))) << "input: " << row.input;
  }
}

TEST(ParseAddress, Forms) {
  checkParses({
      {"addr-spec", "john.q.public@example.com", "name{} addr{john.q.public@example.com}"},
      {"blanks around", " \t john@example.com \t", "name{} addr{john@example.com}"},
      {"angle-addr alone", "<john@example.com>", "name{} addr{john@example.com}"},
      {"name-addr", "Joe Q. Public <john.q.public@example.com>",
       "name{Joe Q. Public} addr{john.q.public@example.com}"},
      {"name directly before <", "Bob<bob@example.com>", "name{Bob} addr{bob@example.com}"},
      {"quoted name with comma", R"("Doe, Jane" <jane@example.com>)",
       "name{Doe, Jane} addr{jane@example.com}"},
      {"quoted and atom words", R"(Jane "The Doe" Smith <j@example.com>)",
       "name{Jane The Doe Smith} addr{j@example.com}"},
      {"empty quoted name", R"("" <a@example.com>)", "name{} addr{a@example.com}"},
      {"name keeps its inner blanks", "\" a  b \" <a@example.com>", "name{ a  b } addr{a@example.com}"},
      {"phrase words take dots and specials", "J.R.R. [Tolkien];(x)@y, <jrr@example.com>",
       "name{J.R.R. [Tolkien];(x)@y,} addr{jrr@example.com}"},
      {"quoted local part", R"("john doe"@example.com)", "name{} addr{john doe@example.com}"},
      {"quoted pairs dropped", R"("j\"o\\e"@example.com)", R"(name{} addr{j"o\e@example.com})"},
      {"quoted local part in brackets", R"(Joe <"a>b,c"@example.com>)", "name{Joe} addr{a>b,c@example.com}"},
      {"utf-8 atoms", "Jörg <jörg@bücher.example>", "name{Jörg} addr{jörg@bücher.example}"},
      {"utf-8 in quoted string", "\"Zoë\"@example.com", "name{} addr{Zoë@example.com}"},
      {"case kept", "John@EXAMPLE.com", "name{} addr{John@EXAMPLE.com}"},
      {"blanks after < and @", "< \tjohn@ example.com>", "name{} addr{john@example.com}"},
      {"trailing comments", "<a@example.com> (one) ((two)) ", "name{} addr{a@example.com}"},
      {"first error dropped", "Mary Smith <mary@x.test>", "name{Mary Smith} addr{mary@x.test}"},
  });
}

// A comment becomes the name only when it follows a bare address, and then just the first one
// counts. Nested parentheses are kept and an escaped one does not close the comment: "(John (the)
// \) Doe)" gives "John (the) ) Doe". Runs of blanks shrink to one space, and encoded words are
// decoded here too. Comments between the words of a display name are dropped.
TEST(ParseAddress, CommentAsDisplayName) {
  checkParses({
      {"comment after addr-spec", "john@example.com (John Doe)", "name{John Doe} addr{john@example.com}"},
      {"no space before comment", "john@example.com(John)", "name{John} addr{john@example.com}"},
      {"nested comment and quoted pair", R"(john@example.com (John (the) \) Doe))",
       "name{John (the) ) Doe} addr{john@example.com}"},
      {"blanks folded", "a@example.com (  John \t Doe  )", "name{John Doe} addr{a@example.com}"},
      {"only the first comment", "a@example.com (one) (two)", "name{one} addr{a@example.com}"},
      {"encoded word in comment", "a@example.com (=?utf-8?q?J=C3=B6rg?= M)",
       "name{Jörg M} addr{a@example.com}"},
      {"unknown charset in comment kept", "a@example.com (=?koi8-r?q?x?=)",
       "name{=?koi8-r?q?x?=} addr{a@example.com}"},
      {"comments between phrase words dropped", "John (Jr.) Smith (x)<j@example.com>",
       "name{John Smith} addr{j@example.com}"},
  });
}

// Blanks between two neighbouring encoded words vanish, so "Hel" and "lo" join to "Hello", while
// blanks beside a plain word survive, giving "a b c". In Q form "_" stands for a space and
// "=C3=B6" for the two UTF-8 bytes of "ö"; in Latin-1 the single byte F6 is the same letter. A
// byte above 127 in us-ascii decodes to U+FFFD. An unknown charset is kept as text in a later word
// or a comment, but is an error in the first word of a name, as Failures shows.
TEST(ParseAddress, EncodedWordDisplayNames) {
  checkParses({
      {"utf-8 q", "=?utf-8?q?J=C3=B6rg_M?= <j@example.com>", "name{Jörg M} addr{j@example.com}"},
      {"utf-8 b, upper case", "=?UTF-8?B?SsO2cmc=?= <j@example.com>", "name{Jörg} addr{j@example.com}"},
      {"latin-1", "=?Iso-8859-1?Q?J=F6rg?= <j@example.com>", "name{Jörg} addr{j@example.com}"},
      {"us-ascii", "=?US-ASCII?q?Joe?= <j@example.com>", "name{Joe} addr{j@example.com}"},
      {"us-ascii high byte", "=?us-ascii?q?J=F6?= <j@example.com>", "name{J\uFFFD} addr{j@example.com}"},
      {"language suffix", "=?utf-8*en?q?Hi?= <j@example.com>", "name{Hi} addr{j@example.com}"},
      {"adjacent words join", "=?utf-8?q?Hel?= \t=?utf-8?b?bG8=?= <j@example.com>",
       "name{Hello} addr{j@example.com}"},
      {"plain word keeps its spaces", "=?utf-8?q?a?= b =?utf-8?q?c?= <j@example.com>",
       "name{a b c} addr{j@example.com}"},
      {"malformed word kept", "=?utf-8?x?abc?= =?utf-8?q?=ZZ?= <j@example.com>",
       "name{=?utf-8?x?abc?= =?utf-8?q?=ZZ?=} addr{j@example.com}"},
      {"not decoded in quotes", R"("=?utf-8?q?J=C3=B6rg?=" <j@example.com>)",
       "name{=?utf-8?q?J=C3=B6rg?=} addr{j@example.com}"},
      {"unknown charset in a later word kept", "Joe =?koi8-r?q?x?= <j@example.com>",
       "name{Joe =?koi8-r?q?x?=} addr{j@example.com}"},
      // Any other later word that cannot be read ends the name in front of it;
      // the text from there on is judged as what follows a display name.
      {"unclosed quote in a later word", "Joe \"x <j@example.com>", "error{mail: missing '@' or angle-addr}"},
  });
}

TEST(ParseAddress, Groups) {
  checkParses({
      {"group of one", "Team: joe@example.com;", "name{} addr{joe@example.com}"},
      {"group of one name-addr", "Team:Joe <joe@example.com> ; (c)", "name{Joe} addr{joe@example.com}"},
      {"comment in group", "Team (x): joe@example.com (Joe) ;", "name{Joe} addr{joe@example.com}"},
      {"empty", "undisclosed-recipients:;", "error{mail: empty group}"},
      {"empty with blanks", "Team : ; ", "error{mail: empty group}"},
      {"two members", "Team: a@example.com, b@example.com;", "error{mail: group with multiple addresses}"},
      {"rest checked before count", "Team: a@example.com, b@example.com; x",
       R"(error{mail: expected single address, got "x"})"},
      {"unclosed", "Team: a@example.com", "error{mail: expected comma}"},
      {"no separator", "Team: a@example.com b@example.com;", "error{mail: expected comma}"},
      {"no nested group", "A: B: c@example.com;;", "error{mail: missing '@' or angle-addr}"},
  });
}

// Every message of the parser, with the %q parts where there are some.
TEST(ParseAddress, Failures) {
  // A lone word, even quoted or dotted, reports a missing "@" or angle-addr, while two words such
  // as "John Doe" already form a name and report "no angle-addr". A failure in the first word of a
  // name carries the prefix "missing word in phrase: " before its cause. In the raw strings "\x01"
  // is four visible characters, the escaped form in the message; in the inputs it is one byte. A
  // hex escape there swallows any hex digits after it, so the next letter must not be one of a to
  // f.
  checkParses({
      {"empty", "", "error{mail: no address}"},
      {"blanks only", " \t ", "error{mail: no address}"},
      {"user without @", "john", "error{mail: missing '@' or angle-addr}"},
      {"dotted user without @", "john.doe", "error{mail: missing '@' or angle-addr}"},
      {"quoted user without @", R"("john")", "error{mail: missing '@' or angle-addr}"},
      {"name without angle-addr", "John Doe", "error{mail: no angle-addr}"},
      {"begins with @", "@example.com", "error{mail: no angle-addr}"},
      {"trailing dot, read as name", "john.@example.com", "error{mail: no angle-addr}"},
      {"unclosed angle-addr", "John <john@example.com", "error{mail: unclosed angle-addr}"},
      {"junk before >", "<john@example.com x>", "error{mail: unclosed angle-addr}"},
      {"first word not an atom", ":x", "error{mail: missing word in phrase: mail: invalid string}"},
      {"first word unclosed quote", "\"Joe <j@example.com>",
       "error{mail: missing word in phrase: mail: unclosed quoted-string}"},
      {"first word bad character", "\"J\x01oe\" <j@example.com>",
       R"(error{mail: missing word in phrase: mail: bad character in quoted-string: "\"J\x01oe\" <j@example.com>"})"},
      {"first word invalid utf-8 in quotes", "\"J\xffoe\" <j@example.com>",
       R"(error{mail: missing word in phrase: mail: invalid utf-8 in quoted-string: "\"J\xffoe\" <j@example.com>"})"},
      {"first word invalid utf-8", "J\xc3oe <j@example.com>",
       R"(error{mail: missing word in phrase: mail: invalid utf-8 in address: "J\xc3oe <j@example.com>"})"},
      {"first word unknown charset", "=?KOI8-R?q?x?= <j@example.com>",
       R"(error{mail: missing word in phrase: charset not supported: "KOI8-R"})"},
      {"unclosed comment after addr-spec", "a@example.com (Joe", "error{mail: misformatted parenthetical comment}"},
      {"unclosed comment at end", "<a@example.com> (x (y)", "error{mail: misformatted parenthetical comment}"},
      {"unclosed comment in phrase", "Joe (x <a@example.com>", "error{mail: misformatted parenthetical comment}"},
      {"two addresses", "john@example.com, jane@example.com",
       R"(error{mail: expected single address, got ", jane@example.com"})"},
      {"rest after comment", "<a@example.com> (c) <b@example.com>",
       R"(error{mail: expected single address, got "<b@example.com>"})"},
      {"rest with control", "a@example.com\x7f",
       R"(error{mail: expected single address, got "\x7f"})"},
  });
}

// The messages of the addr-spec between "<" and ">".
TEST(ParseAddress, AddrSpecFailures) {
  checkParses({
      {"< at end", "Joe <", "error{mail: no addr-spec}"},
      {"< and blanks", "< \t", "error{mail: no addr-spec}"},
      {"no @", "<john>", "error{mail: missing @ in addr-spec}"},
      {"blank before @", "<john @example.com>", "error{mail: missing @ in addr-spec}"},
      {"blank before >", "<john@example.com >", "error{mail: unclosed angle-addr}"},
      {"bare addr-spec with blank before @", "john @example.com", "error{mail: no angle-addr}"},
      {"nothing after @", "<john@", "error{mail: no domain in addr-spec}"},
      {"> after @", "<john@>", "error{mail: invalid string}"},
      {"empty quoted local part", R"(<""@example.com>)", "error{mail: empty quoted string in addr-spec}"},
      {"no local part", "<@example.com>", "error{mail: invalid string}"},
      {"domain literal", "<a@[192.0.2.1]>", "error{mail: invalid string}"},
      {"leading dot", "<.john@example.com>", "error{mail: leading dot in atom}"},
      {"double dot", "<john..doe@example.com>", "error{mail: double dot in atom}"},
      {"trailing dot", "<john.@example.com>", "error{mail: trailing dot in atom}"},
      {"domain leading dot", "<john@.example.com>", "error{mail: leading dot in atom}"},
      {"domain double dot", "<john@example..com>", "error{mail: double dot in atom}"},
      {"domain trailing dot", "<john@example.com.>", "error{mail: trailing dot in atom}"},
      {"invalid utf-8 before the dots", "<j..\xe2\x82@example.com>",
       R"(error{mail: invalid utf-8 in address: "j..\xe2\x82@example.com>"})"},
      {"invalid utf-8 in domain", "<j@ex\xc0\xafmple.com>",
       R"(error{mail: invalid utf-8 in address: "ex\xc0\xafmple.com>"})"},
      {"unclosed quoted local part", R"(<"john@example.com>)", "error{mail: unclosed quoted-string}"},
      {"quoted pair at end", "<\"john\\", "error{mail: unclosed quoted-string}"},
      {"control in quoted local part", "<\"jo\x1bhn\"@example.com>",
       R"(error{mail: bad character in quoted-string: "\"jo\x1bhn\"@example.com>"})"},
      {"control after backslash", "<\"jo\\\x01\"@example.com>",
       R"(error{mail: bad character in quoted-string: "\"jo\\\x01\"@example.com>"})"},
      {"invalid utf-8 in quoted local part", "<\"j\xff\"@example.com>",
       R"(error{mail: invalid utf-8 in quoted-string: "\"j\xff\"@example.com>"})"},
  });
}

// Header injection: no CR or LF may travel from an address text into a header
// line or an SMTP command.
TEST(AddressSecurity, LineBreakInQuotedStringIsRefused) {
  // Covers both places where a quoted string can stand, the local part and the display name. The
  // expected texts hold the break as the visible characters \r\n, so the error message itself
  // stays on one line.
  EXPECT_EQ(R"(error{mail: bad character in quoted-string: "\"a\r\nBcc: eve@example.com\"@example.com>"})",
            dump(parseAddress("<\"a\r\nBcc: eve@example.com\"@example.com>")));
  EXPECT_EQ(R"(error{mail: missing word in phrase: mail: bad character in quoted-string: "\"Eve\nBcc: x\" <a@example.com>"})",
            dump(parseAddress("\"Eve\nBcc: x\" <a@example.com>")));
}

// Line breaks between name words, in a comment, behind a backslash in a comment, after a complete
// address and at the very end. Only refusal is checked, because the message differs with the
// place. The last input matters because trailing spaces and tabs are accepted, and a line feed
// must not be treated like them.
TEST(AddressSecurity, LineBreakInDisplayNameIsRefused) {
  for (const char* input : {"Eve\r\nBcc: x@example.com <a@example.com>", "a@example.com (Eve\r\nBcc: x)",
                            "a@example.com (Eve\\\nBcc: x)", "<a@example.com>\r\nBcc: x@example.com",
                            "a@example.com\n"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parseAddress(input).ok());
  }
}

// An encoded word may decode to real CR and LF, so Name can hold them after a successful parse.
// Code that writes a header must therefore go through formatAddress, which encodes the name again,
// and not copy Name directly.
TEST(AddressSecurity, DecodedLineBreakStaysEncoded) {
  const auto parsed = parseAddress("=?utf-8?q?Eve=0D=0ABcc=3A_x?= <a@example.com>");
  // An ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ("Eve\r\nBcc: x", parsed->Name);
  EXPECT_EQ("=?utf-8?b?RXZlDQpCY2M6IHg=?= <a@example.com>", formatAddress(*parsed));
  // With no colon in the name the Q form is enough; the colon in the name above calls for B.
  EXPECT_EQ("=?utf-8?q?Eve=0D=0AJoe?= <a@example.com>", formatAddress({"Eve\r\nJoe", "a", "example.com"}));
}

struct FormatCase {
  const char* label;
  // Filled in the order name, local part, domain. The local part is the plain value, without
  // quotes or escapes; adding those is the formatter's work.
  ParsedAddress address;
  std::string want;
};

// The local part is quoted unless it is a dot-atom, so an empty one or one with a leading,
// trailing or double dot gets quotes. A name of printable ASCII, blanks and tabs becomes a quoted
// string. Any other name is encoded: as Q when the rest is letters and spaces, as B once it also
// holds a comma, full stop or backslash. "Jörg Müller" thus becomes J=C3=B6rg_M=C3=BCller, while
// "Müller, Jörg" goes to base64.
TEST(FormatAddress, QuotingAndEncoding) {
  const std::vector<FormatCase> cases = {
      {"bare", {"", "john", "example.com"}, "<john@example.com>"},
      {"dot-atom local part", {"", "john.q.public", "example.com"}, "<john.q.public@example.com>"},
      {"utf-8 local part is atext", {"", "jörg", "bücher.example"}, "<jörg@bücher.example>"},
      {"space in local part", {"", "john doe", "example.com"}, R"(<"john doe"@example.com>)"},
      {"quote and backslash", {"", R"(j"o\e)", "example.com"}, R"(<"j\"o\\e"@example.com>)"},
      {"leading dot", {"", ".john", "example.com"}, R"(<".john"@example.com>)"},
      {"trailing dot", {"", "john.", "example.com"}, R"(<"john."@example.com>)"},
      {"double dot", {"", "jo..hn", "example.com"}, R"(<"jo..hn"@example.com>)"},
      {"special", {"", "a,b", "example.com"}, R"(<"a,b"@example.com>)"},
      {"empty local part", {"", "", "example.com"}, R"(<""@example.com>)"},
      {"ascii name quoted", {"Bob", "bob", "example.com"}, R"("Bob" <bob@example.com>)"},
      {"name with comma", {"Doe, Jane", "jane", "example.com"}, R"("Doe, Jane" <jane@example.com>)"},
      {"name escapes", {R"(a"b\c)", "x", "example.com"}, R"("a\"b\\c" <x@example.com>)"},
      {"name with tab", {"a\tb", "x", "example.com"}, "\"a\tb\" <x@example.com>"},
      {"q for plain non-ascii", {"Jörg Müller", "j", "example.com"}, "=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <j@example.com>"},
      {"q for control", {"a\x7f", "j", "example.com"}, "=?utf-8?q?a=7F?= <j@example.com>"},
      {"b for specials", {"Müller, Jörg", "j", "example.com"}, "=?utf-8?b?TcO8bGxlciwgSsO2cmc=?= <j@example.com>"},
      {"b for full stop", {"Zoë Q.", "j", "example.com"}, "=?utf-8?b?Wm/DqyBRLg==?= <j@example.com>"},
      // A Q word in a phrase may not carry a backslash (RFC 2047 section 5).
      {"b for backslash", {"Zoë\\", "j", "example.com"}, "=?utf-8?b?Wm/Dq1w=?= <j@example.com>"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.want, formatAddress(row.address));
  }
}

// 45 bytes make 60 base64 characters, and with the 12 of "=?utf-8?b?" and "?=" a word is 72 long,
// within RFC 2047's limit of 75. A character may not be divided between two words, so a word can
// end short of 45 bytes. The comma and the full stop in these names also make the formatter choose
// B over Q.
TEST(FormatAddress, BWordsHoldAtMost45BytesAndWholeCharacters) {
  // 15 three-byte characters fill a word exactly; the comma opens the next.
  const std::string fifteenEuros = "€€€€€€€€€€€€€€€";
  // 15 times 3 bytes is exactly 45, so the second word carries the comma alone, "LA==".
  EXPECT_EQ("=?utf-8?b?4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs4oKs?= =?utf-8?b?LA==?= <j@x.example>",
            formatAddress({fifteenEuros + ",", "j", "x.example"}));
  // After "a" and 14 euros (43 bytes) the 15th would be divided at 45: it moves on.
  EXPECT_EQ("=?utf-8?b?YeKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrOKCrA==?= =?utf-8?b?4oKsLg==?= <j@x.example>",
            formatAddress({"a" + fifteenEuros + ".", "j", "x.example"}));
}

// The Q limit is the full 75 characters: 12 of framing leave 63 for text. Of the 70 letters, 63
// fill the first word and 7 move on, followed by the 9 characters "=E4=BD=A0" that the three bytes
// of the last character need.
TEST(FormatAddress, LongQNameSplitsIntoWords) {
  EXPECT_EQ("=?utf-8?q?" + std::string(63, 'a') + "?= =?utf-8?q?aaaaaaa=E4=BD=A0?= <j@x.example>",
            formatAddress({std::string(70, 'a') + "你", "j", "x.example"}));
}

// What the formatter writes reads back as the same address.
TEST(FormatAddress, ParsesBackToTheSameAddress) {
  // Chosen to reach the different written forms: no name, escapes in both parts, a Q name with a
  // quoted local part, and long B and Q names split into several words that must rejoin without an
  // added blank. "tab\there" is "tab", a tab character and "here". The last name only looks like
  // an encoded word; it survives because it is written in quotes, where the parser does not
  // decode.
  const std::vector<ParsedAddress> addresses = {
      {"", "john", "example.com"},
      {"Doe, Jane \"JD\" \\", "a b\"c\\", "example.com"},
      {"Jörg Müller", ".jörg..", "example.com"},
      {"李小龍 (Bruce), Kung-fu & co. " + std::string(50, 'x') + " 你好", "bruce", "example.com"},
      {std::string(100, 'a') + "é", "tab\there", "example.com"},
      {"=?utf-8?q?not_encoded?=", "x", "example.com"},
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.Name);
    const std::string written = formatAddress(address);
    const auto parsed = parseAddress(written);
    // Leaves the whole test on a failed parse, so later rows do not run; the comparisons below
    // need a parsed address.
    ASSERT_TRUE(parsed.ok()) << written << ": " << parsed.error().message;
    EXPECT_EQ(address.Name, parsed->Name) << written;
    // Local part and domain are compared apart, since the joined text from dump would not show
    // where one ends and the other begins.
    EXPECT_EQ(address.LocalPart, parsed->LocalPart) << written;
    EXPECT_EQ(address.Domain, parsed->Domain) << written;
  }
}

TEST(FormatAddressList, SplitsOnlyBetweenAddresses) {
  const std::vector<ParseCase> cases = {
      {"one", "john@example.com", "<john@example.com>"},
      {"two", "a@example.com, b@example.com", "<a@example.com>, <b@example.com>"},
      {"name gets quoted", "Bob<bob@example.com>", R"("Bob" <bob@example.com>)"},
      {"comma in quoted name", R"("Doe, Jane"<jane@example.com>)", R"("Doe, Jane" <jane@example.com>)"},
      {"comma in comment", "jane@example.com (Doe, Jane),b@example.com",
       R"("Doe, Jane" <jane@example.com>, <b@example.com>)"},
      {"comma in angle brackets", R"(<"a,b"@example.com>)", R"(<"a,b"@example.com>)"},
      {"escaped quote in name", R"("a\", b" <x@example.com>, y@example.com)",
       R"("a\", b" <x@example.com>, <y@example.com>)"},
      {"group", "Team: joe@example.com;", "<joe@example.com>"},
      {"unparsed pieces unchanged", "not an address, a@b.example,,", "not an address, <a@b.example>, , "},
      {"comma in a bare name still splits", "Doe,Jane <j@example.com>", R"(Doe, "Jane" <j@example.com>)"},
      {"unbalanced quote", R"("a, b@example.com)", R"("a, b@example.com)"},
      {"empty", "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.want, formatAddressList(row.input));
  }
}

// The envelope form has neither name nor angle brackets. Quotes depend on the parsed value and not
// on how the input was spelled: "john.doe" in quotes loses them, while a space, a double dot or a
// trailing dot brings them back, with quotes and backslashes escaped anew.
TEST(EnvelopeAddress, QuotesOnlyWhatIsNoDotAtom) {
  const std::vector<ParseCase> cases = {
      {"dot-atom unchanged", "John <john.doe@example.com>", "john.doe@example.com"},
      {"space", R"("john doe"@example.com)", R"("john doe"@example.com)"},
      {"needless quotes dropped", R"("john.doe"@example.com)", "john.doe@example.com"},
      {"escapes", R"(<"a\"b\\c"@example.com>)", R"("a\"b\\c"@example.com)"},
      {"dots", R"(<"john..doe."@example.com>)", R"("john..doe."@example.com)"},
      {"utf-8", "jörg@bücher.example", "jörg@bücher.example"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const auto parsed = parseAddress(row.input);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(row.want, envelopeAddress(*parsed));
  }
}

}  // namespace
}  // namespace postwick
