/*
 * Checks the command line from raw arguments to split recipients. The table tests call
 * parseOptions, whose result is a help request, an error or a set of options, and flatten it into
 * one string for comparison. The death tests run parseCommandLine in a child process, because
 * their subject is what reaches standard error and which exit status follows. The last tests cut a
 * recipient string at white space, counted by Unicode character and not by byte.
 */
#include "cli.h"

#include <string>
#include <vector>
#include <variant>

#include <gtest/gtest.h>

namespace postwick {
namespace {

// Gives each alternative its own shape, so one string comparison checks both which alternative
// came back and what it holds. Options are the last case: std::get would throw if the variant held
// anything else.
std::string dump(const ParsedCommandLine& parsed) {
  if (std::holds_alternative<HelpRequest>(parsed)) return "help";
  if (const auto* error = std::get_if<OptionError>(&parsed)) return "error{" + error->message + "}";
  const Options& o = std::get<Options>(parsed);
  return "t{" + o.text + "} s{" + o.subject + "} a{" + o.attachment + "} r{" + o.recipients + "}";
}

// What dump gives for options that were never set or were set to an empty value; the two look the
// same here.
constexpr const char* kNone = "t{} s{} a{} r{}";

// The arguments exclude the program name. The views point at string literals, which outlive the
// table.
struct ParseCase {
  const char* label;
  std::vector<std::string_view> args;
  std::string want;
};

TEST(ParseOptions, ReadsTheArgumentVector) {
  // A value comes after the first equals sign, so -t=a=b gives a=b, or is the whole next argument,
  // even one such as -s or --. Parsing ends at -- or at the first argument that is no option, and
  // what follows is not checked: the -T after rest raises no error.
  const ParseCase cases[] = {
      {"no arguments", {}, kNone},
      {"all four", {"-t", "body", "-s", "subj", "-a", "f.txt", "-r", "a@x b@y"},
       "t{body} s{subj} a{f.txt} r{a@x b@y}"},
      {"two dashes", {"--t", "v", "--s=w"}, "t{v} s{w} a{} r{}"},
      {"equals empty", {"-t="}, kNone},
      {"equals kept in value", {"-t=a=b"}, "t{a=b} s{} a{} r{}"},
      {"value is only equals", {"-t=="}, "t{=} s{} a{} r{}"},
      {"value looks like an option", {"-t", "-s"}, "t{-s} s{} a{} r{}"},
      {"value is double dash", {"-r", "--"}, "t{} s{} a{} r{--}"},
      {"value is empty", {"-s", "", "-t", "x"}, "t{x} s{} a{} r{}"},
      {"value bytes untouched", {"-s", " Hi\tthere \xff"}, "t{} s{ Hi\tthere \xff} a{} r{}"},
      {"last value wins", {"-s", "one", "-a", "x", "-s", "two", "--a=y"}, "t{} s{two} a{y} r{}"},
      {"double dash ends parsing", {"-t", "x", "--", "-s", "y", "-T"}, "t{x} s{} a{} r{}"},
      {"non-option first", {"hello", "-t", "x"}, kNone},
      {"lone dash is a non-option", {"-", "-t", "x"}, kNone},
      {"empty argument is a non-option", {"", "-t", "x"}, kNone},
      {"non-option hides later errors", {"-t", "x", "rest", "-T", "-h"}, "t{x} s{} a{} r{}"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, dump(parseOptions(c.args)));
  }
}

TEST(ParseOptions, RecognisesTheHelpRequest) {
  // Arguments are judged from left to right and the first help request or error decides. With -t x
  // -h -T the help request is reached before the undefined -T; with -T -h the error comes first. A
  // -h that serves as the value of -t is plain text.
  const ParseCase cases[] = {
      {"-h", {"-h"}, "help"},
      {"--h", {"--h"}, "help"},
      {"-help", {"-help"}, "help"},
      {"--help", {"--help"}, "help"},
      {"-help=yes", {"-help=yes"}, "help"},
      {"-h=", {"-h="}, "help"},
      {"after options", {"-t", "x", "-h", "-T"}, "help"},
      {"-H is no help", {"-H"}, "error{flag provided but not defined: -H}"},
      {"-hx is no help", {"-hx"}, "error{flag provided but not defined: -hx}"},
      {"error before help wins", {"-T", "-h"}, "error{flag provided but not defined: -T}"},
      {"a value is not a request", {"-t", "-h"}, "t{-h} s{} a{} r{}"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, dump(parseOptions(c.args)));
  }
}

TEST(ParseOptions, ReportsOptionErrors) {
  // An undefined option is named with one dash and without its value, so --x=1 is reported as -x.
  // A syntax error quotes the argument whole, as in --=x. Options are not grouped and values are
  // not glued on: -ts is looked up as one name.
  const ParseCase cases[] = {
      {"capital letter", {"-T", "x"}, "error{flag provided but not defined: -T}"},
      {"letters grouped", {"-ts"}, "error{flag provided but not defined: -ts}"},
      {"value glued on", {"-tvalue"}, "error{flag provided but not defined: -tvalue}"},
      {"long name", {"--text=x"}, "error{flag provided but not defined: -text}"},
      {"undefined with value", {"--x=1"}, "error{flag provided but not defined: -x}"},
      {"three dashes", {"---t"}, "error{bad flag syntax: ---t}"},
      {"name starts with equals", {"-=x"}, "error{bad flag syntax: -=x}"},
      {"two dashes and equals", {"--=x"}, "error{bad flag syntax: --=x}"},
      {"lone equals", {"-="}, "error{bad flag syntax: -=}"},
      {"last -t lacks a value", {"-s", "x", "-t"}, "error{flag needs an argument: -t}"},
      {"last --r lacks a value", {"--r"}, "error{flag needs an argument: -r}"},
      {"stops at the first error", {"-T", "---t"}, "error{flag provided but not defined: -T}"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, dump(parseOptions(c.args)));
  }
}

// The usage text after its first line, which carries the program path. Comparison is by byte, so
// the four spaces before each tab count.
constexpr std::string_view kUsageBody =
    "  -a string\n"
    "    \t添加附件\n"
    "  -r string\n"
    "    \t接收者邮箱\n"
    "  -s string\n"
    "    \t主题\n"
    "  -t string\n"
    "    \t文本\n";

TEST(UsageText, IsByteExactWithProgramPathAsGiven) {
  // The path goes in unshortened, directory included, and an empty path still leaves the space
  // before the colon.
  EXPECT_EQ("Usage of ./bin/postwick:\n" + std::string(kUsageBody), usageText("./bin/postwick"));
  EXPECT_EQ("Usage of :\n" + std::string(kUsageBody), usageText(""));
}

// A POSIX extended regular expression matching `text` exactly, so death tests
// compare standard error byte for byte.
std::string exactly(std::string_view text) {
  // Without both anchors the pattern would also match when extra output stood before or after the
  // text.
  std::string re = "^";
  for (char c : text) {
    // Characters with a meaning in the pattern get a backslash, so ./bin becomes \./bin and its
    // dot matches only a dot.
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return re + "$";
}

// Stands in for a main function inside a death test. When parseCommandLine returns a status, the
// process ends with it; when it returns options, this function returns normally and EXPECT_EXIT
// fails because nothing exited. The arguments are taken by value because argv needs writable
// characters that live through the call.
void parseFrontEnd(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // As in a real main, a null pointer closes argv and is left out of the count, which is why the
  // size of args is passed below.
  argv.push_back(nullptr);
  std::variant<Options, int> parsed = parseCommandLine(static_cast<int>(args.size()), argv.data());
  if (const int* status = std::get_if<int>(&parsed)) ::_exit(*status);
}

// GoogleTest runs suites whose names end in DeathTest before the others. Help counts as success,
// hence status 0, although the usage text still goes to standard error.
TEST(ParseCommandLineDeathTest, HelpWritesUsageAndExitsZero) {
  EXPECT_EXIT(parseFrontEnd({"rel/postwick", "-t", "x", "-help=yes"}), testing::ExitedWithCode(0),
              exactly("Usage of rel/postwick:\n" + std::string(kUsageBody)));
}

TEST(ParseCommandLineDeathTest, OptionErrorWritesMessageThenUsageAndExitsTwo) {
  // The message has its own line ahead of the usage text. All three kinds of option error end with
  // status 2.
  EXPECT_EXIT(parseFrontEnd({"postwick", "--x=1"}), testing::ExitedWithCode(2),
              exactly("flag provided but not defined: -x\nUsage of postwick:\n" +
                      std::string(kUsageBody)));
  EXPECT_EXIT(parseFrontEnd({"p", "-t"}), testing::ExitedWithCode(2),
              exactly("flag needs an argument: -t\nUsage of p:\n" + std::string(kUsageBody)));
  EXPECT_EXIT(parseFrontEnd({"p", "-=x"}), testing::ExitedWithCode(2),
              exactly("bad flag syntax: -=x\nUsage of p:\n" + std::string(kUsageBody)));
}

TEST(ParseCommandLine, ReturnsOptionsSilently) {
  testing::internal::CaptureStderr();
  // The word ignored ends parsing, so the undefined -T after it must produce neither an error nor
  // output.
  std::vector<std::string> args = {"postwick", "-r", "a@x", "-t", "hi", "ignored", "-T"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // If a status came back in place of options, std::get would throw and fail the test.
  Options options = std::get<Options>(parseCommandLine(static_cast<int>(argv.size()), argv.data()));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ("a@x", options.recipients);
  EXPECT_EQ("hi", options.text);
}

struct SplitCase {
  const char* label;
  std::string_view value;
  std::vector<std::string> want;
};

TEST(SplitRecipients, CutsAtRunsOfUnicodeWhiteSpace) {
  // Several literals are split before the letter b because b is a hexadecimal digit: written in
  // one piece, \xa0b would be read as a single escape. The rows with broken UTF-8 show that such
  // bytes stay in the recipient, while a plain space after them still separates.
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\u3000 ", {}},
      {"spaces and tab, leading and trailing", " a@x  \tb@y ", {"a@x", "b@y"}},
      {"ideographic space", "a@x\u3000b@y", {"a@x", "b@y"}},
      {"no-break space", "a@x\u00a0b@y", {"a@x", "b@y"}},
      {"next line", "a@x\u0085b@y", {"a@x", "b@y"}},
      {"line ends", "a@x\r\nb@y\n", {"a@x", "b@y"}},
      {"comma does not separate", "a@x,b@y", {"a@x,b@y"}},
      {"semicolon does not separate", "a@x; b@y", {"a@x;", "b@y"}},
      {"duplicates stay", "a@x a@x", {"a@x", "a@x"}},
      {"zero-width space is no white space", "a@x\u200bb@y", {"a@x\u200bb@y"}},
      {"invalid byte stays", "a\xff@x b@y", {"a\xff@x", "b@y"}},
      // Bytes 0x85 and 0xA0 alone are not U+0085 and U+00A0.
      {"bare 0xa0 byte", "a\xa0" "b", {"a\xa0" "b"}},
      {"bare 0x85 byte", "a\x85" "b", {"a\x85" "b"}},
      {"truncated ideographic space", "a\xe3\x80 b", {"a\xe3\x80", "b"}},
      {"overlong space", "a\xc0\xa0" "b", {"a\xc0\xa0" "b"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, splitRecipients(c.value));
  }
}

// These are the characters with the Unicode White_Space property. Each one stands alone between
// two letters, so a character that is not recognised leaves one recipient in place of two.
TEST(SplitRecipients, KnowsAllTwentyFiveWhiteSpaceCharacters) {
  const char* const spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680",
                                "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
                                "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const char* space : spaces) {
    // PrintToString escapes control characters, so the trace shows which separator failed.
    SCOPED_TRACE(testing::PrintToString(std::string(space)));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), splitRecipients(std::string("a") + space + "b"));
  }
}

}  // namespace
}  // namespace postwick
