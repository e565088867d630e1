// Composes messages with the real encoders and reads them back with an
// independent MIME parser (Python's email package, through
// tests/support/read_eml.py): what a mail reader shows must be what was sent.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sys/wait.h>

#include "message.h"
#include "support/message_fixtures.h"

namespace postwick {
namespace {

using test::ScratchDirectory;

// One message to compose. An empty fileName means that content is not used and that the test
// expects a single text part instead of a multipart message.
struct Case {
  const char* label;
  std::string subject;
  std::string text;
  std::string fileName;  // empty: no attachment
  std::string content;
};

// Takes two digits at a time, so "0d0a" gives CR LF and an odd digit at the end is left out.
// std::stoi throws on a pair that does not begin with a hex digit.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The reader's "key hex" lines as a map of decoded values; `policy` is
// "default" or "compat32", the email package's policy to read with.
std::map<std::string, std::string> readBack(const std::string& emlPath, const std::string& policy = "default") {
  const std::string script = std::string(POSTWICK_TEST_DATA) + "/../support/read_eml.py";
  // The quotes let both paths hold blanks. The policy goes in bare, as the callers pass fixed
  // words.
  const std::string command =
      std::string(POSTWICK_PYTHON) + " '" + script + "' '" + emlPath + "' " + policy;
  std::map<std::string, std::string> fields;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // The failure does not end the test. The caller gets an empty map, and its lookups then report
    // missing fields.
    ADD_FAILURE() << "cannot run " << command;
    return fields;
  }
  std::string output;
  char buffer[65536];
  // The pipe is read to its end before pclose, so the script is not cut off while it still writes.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    const std::size_t space = line.find(' ');
    // The split is at the first blank, so "subject " with nothing after it stores an empty value,
    // which stays distinct from a missing key. A line without a blank is skipped, and a repeated
    // key keeps its last value.
    if (space != std::string::npos) fields[line.substr(0, space)] = fromHex(line.substr(space + 1));
    start = end + 1;
  }
  return fields;
}

// Quoted-printable carries line ends as CR LF, whatever the text used.
std::string withCrLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Steps over the LF of a CR LF pair so that the pair yields one line end: "a\r\nb\rc\n"
      // becomes "a\r\nb\r\nc\r\n".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// 37 is odd, so i * 37 runs through the 256 byte values once in each round, and the round number
// shifts the sequence. The 10240 bytes leave a remainder of 1 when divided by 3, so the base64
// form ends in padding.
std::string allByteValues() {
  std::string bytes;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>((i * 37 + round) & 0xFF));
  }
  return bytes;
}

TEST(MessageRoundTrip, AnIndependentParserReadsBackWhatWasComposed) {
  const std::string longLine(200, 'x');
  // The second line puts the euro signs across quoted-printable's limit of 76 characters: 60
  // letters and a blank make 61, the first sign's nine characters reach 70, and the second would
  // end at 79.
  const std::string utf8Text =
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, \xE4\xBD\xA0\xE5\xA5\xBD!\n" +
      std::string(60, 'a') + " \xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC and on\n";
  // Gathers what quoted-printable or a mail transport could alter: blanks before a line end, CR
  // LF, a lone CR, literal equals signs, a lone dot, "From " at a line start, an overlong line,
  // and a final blank with no line end.
  const std::string awkwardText = "trailing space \ntrailing tab\t\r\n= signs = 3D\rlone CR\n.\nFrom here\n" +
                                  longLine + "\nends in a space ";
  // The last case holds 57 * 1024 + 1 bytes, which is 1024 full base64 lines of 57 bytes each and
  // one byte more.
  const Case cases[] = {
      {"text only, utf-8", "Gr\xC3\xBC\xC3\x9F" "e \xE4\xBD\xA0\xE5\xA5\xBD world", utf8Text, "", ""},
      {"text only, long and awkward", std::string(70, 'a') + "\xE4\xBD\xA0 and a long subject line " + longLine,
       awkwardText, "", ""},
      {"no text, no attachment", "", "", "", ""},
      {"text and binary attachment", "Report", "See the attachment.\n", "report.pdf", allByteValues()},
      {"attachment only", "", "", "data.bin", std::string("\0\r\n\x80\xFF", 5)},
      {"empty attachment", "Nothing", "text without line end", "empty.txt", ""},
      {"quote and backslash in name", "odd", "x", "say \"hi\" \\ back.txt", "quoted"},
      {"utf-8 name", "odd", "x", "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", "utf-8 name"},
      {"line break in name", "odd", "", "x.txt\r\nBcc: evil@example.com", "injected?"},
      {"name without extension", "odd", awkwardText, "README", std::string(57 * 1024 + 1, 'r')},
  };
  const std::vector<std::string> recipients = {"alice@example.com", "Bob Example <bob@example.org>",
                                               "J\xC3\xBCrgen <juergen@example.de>"};
  // Each recipient is expected as name, blank and bracketed address, so one without a name begins
  // with the blank.
  const std::string expectedTo =
      " <alice@example.com>, Bob Example <bob@example.org>, J\xC3\xBCrgen <juergen@example.de>";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDirectory scratch;
    const std::string attachmentPath = c.fileName.empty() ? "" : scratch.write(c.fileName, c.content);
    MailMessage message = createEmail("Sender <sender@example.com>", recipients, c.subject, c.text, attachmentPath);
    // createEmail leaves out a file it cannot attach without reporting it, so the count is checked
    // here, before Attachments[0] is used below.
    ASSERT_EQ(c.fileName.empty() ? 0u : 1u, message.Attachments.size());
    Result<std::string> bytes = renderMessage(message);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;

    const std::map<std::string, std::string> read = readBack(scratch.write("message.eml", *bytes));
    // Gives a visible marker for an absent key, so that a field expected to be empty does not pass
    // when the reader never printed it.
    const auto field = [&](const std::string& key) {
      const auto found = read.find(key);
      return found == read.end() ? "<missing " + key + ">" : found->second;
    };
    EXPECT_EQ("", field("defects"));
    EXPECT_EQ("Sender <sender@example.com>", field("from"));
    EXPECT_EQ(expectedTo, field("to"));
    EXPECT_EQ(c.subject, field("subject"));
    if (c.fileName.empty()) {
      EXPECT_EQ("text/plain; charset=UTF-8", field("content_type"));
      EXPECT_EQ(withCrLf(c.text), field("text"));
      EXPECT_EQ("0", field("attachments"));
      continue;
    }
    // The boundary is random, so the test checks just the beginning of the value.
    EXPECT_EQ(0u, field("content_type").rfind("multipart/mixed; boundary=", 0)) << field("content_type");
    // A message with an attachment and no text must have no text part at all, whereas without an
    // attachment an empty text part is expected.
    if (c.text.empty()) {
      EXPECT_EQ(0u, read.count("text"));
    } else {
      EXPECT_EQ(withCrLf(c.text), field("text"));
    }
    ASSERT_EQ("1", field("attachments"));
    const MailAttachment& sent = message.Attachments[0];
    EXPECT_EQ(c.fileName, field("attachment.0.filename"));
    EXPECT_EQ(sent.ContentType.empty() ? "application/octet-stream" : sent.ContentType,
              field("attachment.0.content_type"));
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 57 KiB of binary data.
    EXPECT_TRUE(c.content == field("attachment.0.content")) << "attachment bytes differ";
  }
}

// Fields too long for one line are folded; a reader that unfolds them, with
// either policy, sees the subject, the recipients and the message unchanged.
TEST(MessageRoundTrip, FoldedFieldsReadBackUnchangedWithEitherPolicy) {
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "\xE6\xB1\x89\xE5\xAD\x97";
  std::string words;
  while (words.size() < 1249) words += "Quarterly ";
  // The loop stops at 1250 characters, and cutting one off removes the final blank, so the subject
  // ends in a word.
  words.resize(1249);
  std::vector<std::string> sixty;
  std::string expectedSixty;
  for (int i = 0; i < 60; ++i) {
    sixty.push_back("reader" + std::to_string(100 + i) + "@example.com");
    // The second blank in the separator belongs to the next recipient, whose empty name is
    // followed by a blank.
    expectedSixty += (i == 0 ? " <" : ",  <") + sixty.back() + ">";
  }
  const std::vector<std::string> one = {"J\xC3\xBCrgen <juergen@example.de>"};
  // In the row with two long runs, the blanks between them matter: readers drop white space
  // between adjacent encoded words, so those blanks survive only if they are encoded too.
  struct Row {
    const char* label;
    std::string subject;
    std::vector<std::string> recipients;
    std::string wantTo;
  } rows[] = {
      {"100 Chinese characters", chinese, one, "J\xC3\xBCrgen <juergen@example.de>"},
      {"1,249 ASCII characters in words", words, one, "J\xC3\xBCrgen <juergen@example.de>"},
      {"1,249 ASCII characters unbroken", std::string(1249, 'x'), one, "J\xC3\xBCrgen <juergen@example.de>"},
      {"unbroken runs among words, blanks inside a run",
       "see " + std::string(1000, 'y') + " \t " + std::string(1000, 'z') + " and " + std::string(999, 'w') + " end",
       one, "J\xC3\xBCrgen <juergen@example.de>"},
      {"60 recipients", "Report", sixty, expectedSixty},
  };
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e\nline two\n";
  for (const Row& row : rows) {
    for (const std::string policy : {"default", "compat32"}) {
      SCOPED_TRACE(std::string(row.label) + ", " + policy);
      ScratchDirectory scratch;
      MailMessage message = createEmail("Sender <sender@example.com>", row.recipients, row.subject, text, "");
      Result<std::string> bytes = renderMessage(message);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message;
      const std::map<std::string, std::string> read = readBack(scratch.write("message.eml", *bytes), policy);
      const auto field = [&](const std::string& key) {
        const auto found = read.find(key);
        return found == read.end() ? "<missing " + key + ">" : found->second;
      };
      EXPECT_EQ("", field("defects"));
      EXPECT_EQ("Sender <sender@example.com>", field("from"));
      EXPECT_EQ(row.wantTo, field("to"));
      EXPECT_EQ(row.subject, field("subject"));
      EXPECT_EQ(withCrLf(text), field("text"));
    }
  }
}

}  // namespace
}  // namespace postwick
