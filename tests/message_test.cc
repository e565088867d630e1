/*
 * Checks how a message is composed and turned into its wire form, from header names and attachment
 * loading to folding, dates, Message-Ids and boundaries. Most comparisons need repeatable output,
 * so fixedEnvironment() supplies the clock, process number, host name and random bytes, and the
 * WireLayout fixture pins the time zone. A message whose attachment is held in memory serves as
 * the reference for one streamed from a file: both must give the same bytes. Failures of files,
 * sinks and the random source are provoked as well, to check the error text and what was already
 * done by then.
 */
#include "message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "address.h"
#include "media_types.h"
#include "mime.h"
#include "support/message_fixtures.h"
#include "support/mime_decoders.h"
#include "text.h"

namespace postwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::fixedEnvironment;
using test::ScopedTimeZone;
using test::ScratchDirectory;

// The boundary and Message-Id that fixedEnvironment() yields.
constexpr char kFixedBoundary[] = "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425";
// The random number is the first eight bytes drawn, 00 to 07, read as one big-endian integer. The
// Message-Id is drawn first, which is why the boundary above starts at 08.
constexpr char kFixedMessageId[] = "<1700000000123456789.4242.283686952306183@mail.example.org>";

// Binary mode keeps the CR LF line ends as stored. A missing file is reported and then read as
// empty, so the caller's comparison fails too.
std::string readGolden(const std::string& name) {
  std::ifstream file(std::string(POSTWICK_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file) << "missing golden file " << name;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The empty path means no attachment; tests that want one add it to the result. One recipient is a
// bare address and the other has a name, so both forms pass through the formatter.
MailMessage sampleMessage(std::string subject, std::string text) {
  return createEmail("Sender <sender@example.com>", {"alice@example.com", "Bob <bob@example.org>"}, subject, text,
                     "");
}

// Sets the content directly and leaves File null, so rendering needs no file on disk. An empty
// contentType leaves the type to the renderer's default.
MailAttachment attachmentOf(std::string fileName, std::string contentType, std::string content) {
  MailAttachment attachment;
  attachment.FileName = std::move(fileName);
  attachment.ContentType = std::move(contentType);
  attachment.Content = std::move(content);
  return attachment;
}

// Takes a fresh environment for each call, so the random bytes start over and rendering the same
// message twice gives equal output. The message is not const because rendering fills in the part
// headers of its attachments.
std::string renderFixed(MailMessage& message) {
  Result<std::string> bytes = renderMessage(message, fixedEnvironment());
  EXPECT_TRUE(bytes.ok()) << bytes.error().message;
  return bytes.ok() ? *bytes : "";
}

// Letters at the start and after a hyphen become upper case and the others lower case, so
// "1st-class" gives "1st-Class". A name with a character that is not allowed stays wholly as
// given: "Bad:NAME" keeps its capitals.
TEST(HeaderTable, StoresNamesInCanonicalForm) {
  struct Row {
    const char* name;
    const char* canonical;
  };
  const Row rows[] = {
      {"MIME-Version", "Mime-Version"},
      {"content-ID", "Content-Id"},
      {"Message-Id", "Message-Id"},
      {"x-MAILER-2nd", "X-Mailer-2nd"},
      {"-x--y", "-X--Y"},
      {"1st-class", "1st-Class"},
      {"bad name", "bad name"},          // space: not allowed in a name
      {"Bad:NAME", "Bad:NAME"},          // colon
      {"x-\xC3\xBC" "ber", "x-\xC3\xBC" "ber"},  // bytes beyond ASCII
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.canonical, HeaderTable::canonicalName(row.name));
  }

  HeaderTable table;
  table.set("content-type", "text/plain");
  // The same field in another spelling replaces the value instead of adding a second one.
  table.set("CONTENT-TYPE", "image/png");
  ASSERT_EQ(1u, table.entries().size());
  EXPECT_EQ((std::vector<std::string>{"image/png"}), table.entries().at("Content-Type"));
  EXPECT_TRUE(table.has("Content-type"));
  EXPECT_EQ("image/png", table.get("content-TYPE"));
  EXPECT_FALSE(table.has("Content-Id"));
  // An absent name reads as an empty string, not as an error.
  EXPECT_EQ("", table.get("Content-Id"));
}

TEST(CreateEmail, FillsTheRecordAndAttachesTheFile) {
  ScratchDirectory scratch;
  // The explicit length keeps the zero byte and the byte after it, which a plain C string would
  // lose.
  const std::string path = scratch.write("report.pdf", std::string("%PDF\0\xFF", 6));
  const MailMessage message = createEmail("me@example.com", {"a@example.com", "b@example.com", "a@example.com"},
                                          "Subject", "line\\n one\n", path);
  EXPECT_EQ("me@example.com", message.FromAddress);
  // Order and duplicates are kept; the repeated address is not merged.
  EXPECT_EQ((std::vector<std::string>{"a@example.com", "b@example.com", "a@example.com"}), message.Recipients);
  EXPECT_EQ("Subject", message.Subject);
  // A backslash followed by the letter n stays two characters and is not turned into a line end.
  EXPECT_EQ("line\\n one\n", message.TextBody);
  EXPECT_TRUE(message.ExtraHeaders.entries().empty());
  ASSERT_EQ(1u, message.Attachments.size());
  const MailAttachment& attachment = message.Attachments[0];
  EXPECT_EQ("report.pdf", attachment.FileName);
  EXPECT_EQ("application/pdf", attachment.ContentType);
  EXPECT_EQ(std::string("%PDF\0\xFF", 6), attachment.Content);
  EXPECT_TRUE(attachment.PartHeaders.entries().empty());
}

// A missing file and a directory both leave the message without an attachment, and createEmail
// gives no error. A caller that has to know the reason uses loadAttachment.
TEST(CreateEmail, LeavesOutAFileItCannotAttach) {
  ScratchDirectory scratch;
  for (const std::string& path : {(scratch.path() / "missing.txt").string(), scratch.path().string()}) {
    SCOPED_TRACE(path);
    const MailMessage message = createEmail("me@example.com", {"a@example.com"}, "s", "t", path);
    EXPECT_TRUE(message.Attachments.empty());
  }
}

// Dots in directory names do not count, so "dir.pdf/notes" has no extension. The expected type
// comes from mediaTypeForExtension, so the rows test how the extension is cut out, not what the
// type table holds.
TEST(LoadAttachment, TakesTheExtensionFromTheLastDotOfTheLastElement) {
  ScratchDirectory scratch;
  struct Row {
    const char* file;
    const char* fileName;
    const char* extension;
  };
  const Row rows[] = {
      {"scan.pdf.png", "scan.pdf.png", ".png"},
      {"x.tar.gz", "x.tar.gz", ".gz"},
      {".png", ".png", ".png"},  // a dot file: the whole name is the extension
      {"dir.pdf/notes", "notes", ""},
      {"dir.with.dot/file", "file", ""},
      {"REPORT.PDF", "REPORT.PDF", ".PDF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    MailMessage message;
    Result<MailAttachment*> attachment = loadAttachment(message, scratch.write(row.file, "data"));
    ASSERT_TRUE(attachment.ok()) << attachment.error().message;
    ASSERT_EQ(1u, message.Attachments.size());
    // The pointer leads to the stored attachment and not to a copy, so changes made through it
    // reach the message.
    EXPECT_EQ(&message.Attachments[0], *attachment);
    EXPECT_EQ(row.fileName, (*attachment)->FileName);
    EXPECT_EQ(mediaTypeForExtension(row.extension), (*attachment)->ContentType);
    EXPECT_EQ("data", (*attachment)->Content);
  }
}

// Byte i depends on i alone, for example 2 * 131 % 251 = 11 at index 2. The pattern repeats every
// 251 bytes, a prime, and the added i / 65521 alters later stretches, so a block that is lost,
// repeated or misplaced changes the result.
std::string patternedContent(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251 + i / 65521);
  return content;
}

// The wire form of a message with `attachment`, by the given sinks.
Result<std::string> streamFixed(MailMessage& message, bool lineSink = false) {
  Result<WireForm> form = WireForm::prepare(message, fixedEnvironment());
  if (!form) return std::move(form).takeError();
  std::string bytes;
  const ByteSink append = [&](std::string_view piece) {
    bytes.append(piece);
    return Status{};
  };
  // With lineSink, both sinks append to the same string, so the result shows whether the pieces,
  // taken in call order, still make up the whole message.
  if (Status written = form->writeTo(append, lineSink ? append : ByteSink()); !written) return written.error();
  return bytes;
}

// A regular file larger than one block is read while the message is sent,
// anything smaller whole at once; the recipients get the same bytes either way.
TEST(LoadAttachment, ReadsASmallFileWholeAndALargeOneWhileSending) {
  ScratchDirectory scratch;
  constexpr std::size_t kBlock = AttachmentFile::kBlockBytes;
  // The sizes lie on both sides of the limits: nothing, one byte, one full base64 line of 57
  // bytes, exactly one block, one byte more, a whole number of blocks, and 1048583 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{57}, kBlock, kBlock + 1, 3 * kBlock,
                           (std::size_t{1} << 20) | 7}) {
    SCOPED_TRACE(size);
    const std::string content = patternedContent(size);
    MailMessage message = sampleMessage("s", "t");
    Result<MailAttachment*> attachment = loadAttachment(message, scratch.write("f.bin", content));
    ASSERT_TRUE(attachment.ok()) << attachment.error().message;
    // A file of exactly one block still goes into memory; one more byte makes it streamed.
    EXPECT_EQ(size > kBlock, (*attachment)->File != nullptr);
    EXPECT_EQ(size, (*attachment)->contentSize());
    if (size <= kBlock) {
      EXPECT_TRUE((*attachment)->Content == content);
    }

    MailMessage inMemory = sampleMessage("s", "t");
    // The reference names no type, yet its bytes must match those of the loaded file, so a .bin
    // file has to go out with the same type as the default.
    inMemory.Attachments.push_back(attachmentOf("f.bin", "", content));
    const std::string want = renderFixed(inMemory);
    // The same message is streamed twice, so sending must not use up the file: the second run has
    // to read it from the start again.
    for (bool lineSink : {false, true}) {
      Result<std::string> streamed = streamFixed(message, lineSink);
      ASSERT_TRUE(streamed.ok()) << streamed.error().message;
      EXPECT_TRUE(want == *streamed) << "differs, streamed " << streamed->size() << " bytes of " << want.size();
    }
    Result<WireForm> form = WireForm::prepare(message, fixedEnvironment());
    // The size is known without writing the message and must be exact, not an estimate.
    EXPECT_EQ(want.size(), form->size());
  }
}

// Files whose size is no guide (pseudo-files, devices, pipes) are read to
// their end before connecting, as they are.
TEST(LoadAttachment, ReadsFilesWithoutATrueSizeWhole) {
  int pipeEnds[2];
  ASSERT_EQ(0, ::pipe(pipeEnds));
  const std::string piped = patternedContent(40000);
  // The 40000 bytes fit into a Linux pipe's default capacity of 64 KiB, so the write does not wait
  // for a reader. The write end is closed next, because a read to the end of the pipe would
  // otherwise never finish.
  ASSERT_EQ(static_cast<ssize_t>(piped.size()), ::write(pipeEnds[1], piped.data(), piped.size()));
  ::close(pipeEnds[1]);
  const std::string pipePath = "/proc/self/fd/" + std::to_string(pipeEnds[0]);
  // Files under /proc commonly report a size of 0, and those under /sys report a page whatever
  // they hold, so neither figure can be used as the content's length.
  for (const std::string& path : {std::string("/proc/self/status"), std::string("/sys/kernel/mm/transparent_hugepage/enabled"),
                                   pipePath}) {
    SCOPED_TRACE(path);
    MailMessage message;
    Result<MailAttachment*> attachment = loadAttachment(message, path);
    if (!attachment.ok() && path.starts_with("/sys")) continue;  // no such file on this kernel
    ASSERT_TRUE(attachment.ok()) << attachment.error().message;
    // A null File shows that the content was read at once and nothing is left to read during
    // sending.
    EXPECT_EQ(nullptr, (*attachment)->File);
    EXPECT_FALSE((*attachment)->Content.empty());
    if (path == pipePath) {
      EXPECT_TRUE((*attachment)->Content == piped);
    }
  }
  ::close(pipeEnds[0]);
}

// What changes in the file after it was opened: a file that becomes shorter
// fails the stream where its bytes run out, before the closing delimiter; bytes
// added are not sent.
TEST(LoadAttachment, AStreamedFileThatChangesSizeMeanwhile) {
  ScratchDirectory scratch;
  // More than one block, so the attachment is streamed and changes made to the file after loading
  // can matter.
  const std::string content = patternedContent(5 * AttachmentFile::kBlockBytes + 1000);
  const std::string path = scratch.write("changing.bin", content);
  MailMessage inMemory = sampleMessage("s", "t");
  inMemory.Attachments.push_back(attachmentOf("changing.bin", "", content));
  const std::string want = renderFixed(inMemory);

  {
    MailMessage message = sampleMessage("s", "t");
    ASSERT_TRUE(loadAttachment(message, path).ok());
    // The temporary stream is flushed and closed at the end of this statement, so the 11 extra
    // bytes are in the file before it is sent.
    std::ofstream(path, std::ios::binary | std::ios::app) << "added later";
    Result<std::string> streamed = streamFixed(message);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    EXPECT_TRUE(want == *streamed);
  }
  // The bytes run out at the very first read, in the middle of the third block, and one byte
  // before the end.
  for (std::size_t shorter : {std::size_t{0}, 2 * AttachmentFile::kBlockBytes + 5, content.size() - 1}) {
    SCOPED_TRACE(shorter);
    MailMessage message = sampleMessage("s", "t");
    ASSERT_TRUE(loadAttachment(message, path).ok());
    // The cut comes after loading, so the attachment still expects the old size.
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(shorter)));
    Result<WireForm> form = WireForm::prepare(message, fixedEnvironment());
    std::string sent;
    const Status status = form->writeTo([&](std::string_view piece) {
      sent.append(piece);
      return Status{};
    });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ("read " + path + ": the file became shorter while it was sent", status.error().message);
    EXPECT_TRUE(want.starts_with(sent)) << "what went out is the message's beginning";
    // The closing delimiter takes 68 bytes with its line ends, so a gap of more than 100 shows
    // that attachment content is missing as well as the delimiter.
    EXPECT_LT(sent.size(), want.size() - 100);
    ASSERT_EQ(0, ::truncate(path.c_str(), 0));
    // Restores the full content for the next length, which must again start from a file large
    // enough to be streamed.
    scratch.write("changing.bin", content);
  }
}

// A read that fails once sending has begun names the file and the system's
// reason.
TEST(AttachmentFile, ReadFailureNamesTheFileAndTheReason) {
  ScratchDirectory scratch;
  const std::string directory = scratch.path().string();
  // Linux lets a directory be opened for reading but refuses to read from it, which gives a read
  // error without a damaged file. The stated size of 100 covers the ten bytes requested below.
  const AttachmentFile file(directory, FileDescriptor(::open(directory.c_str(), O_RDONLY | O_CLOEXEC)), 100, "");
  std::string block(10, '\0');
  const Status read = file.readAt(0, block);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ("read " + directory + ": is a directory", read.error().message);
}

TEST(LoadAttachment, ReportsOpenAndReadFailuresAndLeavesTheMessageUnchanged) {
  ScratchDirectory scratch;
  const std::string missing = (scratch.path() / "missing").string();
  const std::string directory = scratch.path().string();
  struct Row {
    std::string path;
    std::string error;
  };
  // The prefix names the step that failed: a missing file fails at open, while a directory opens
  // and then fails at read.
  const Row rows[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {directory, "read " + directory + ": is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    MailMessage message;
    // An attachment already present shows that a failed load neither adds an unfinished entry nor
    // disturbs what was there.
    message.Attachments.push_back(attachmentOf("old", "", "x"));
    Result<MailAttachment*> attachment = loadAttachment(message, row.path);
    ASSERT_FALSE(attachment.ok());
    EXPECT_EQ(row.error, attachment.error().message);
    ASSERT_EQ(1u, message.Attachments.size());
    EXPECT_EQ("old", message.Attachments[0].FileName);
  }
}

// The Date field is written in the local zone, so without a fixed zone the golden files would
// match only on some machines. The member is set up before each test body runs.
class WireLayout : public ::testing::Test {
 protected:
  ScopedTimeZone utc_{"UTC0"};
};

TEST_F(WireLayout, FourShapesMatchTheirGoldenFiles) {
  const std::string text = "Hello Alice,\nthe report is attached. \nBye";
  struct Row {
    const char* golden;
    MailMessage message;
  };
  // The four shapes are text alone, neither text nor attachment, both, and an attachment alone.
  // The attachments are added below, by row index, so the order of the rows matters.
  Row rows[] = {
      {"message_text.eml", sampleMessage("Gr\xC3\xBC\xC3\x9F" "e", text)},
      {"message_empty.eml", sampleMessage("", "")},
      {"message_text_attachment.eml", sampleMessage("Report", text)},
      {"message_attachment.eml", sampleMessage("", "")},
  };
  rows[2].message.Attachments.push_back(attachmentOf("report.pdf", "application/pdf", "%PDF-1.4 tiny\n"));
  std::string notes;
  // Of these 60 bytes, 57 fill the first base64 line and three go onto a second.
  for (int i = 0; i < 60; ++i) notes.push_back(static_cast<char>(i));
  rows[3].message.Attachments.push_back(attachmentOf("notes", "", notes));

  for (Row& row : rows) {
    SCOPED_TRACE(row.golden);
    Result<WireForm> form = WireForm::prepare(row.message, fixedEnvironment());
    ASSERT_TRUE(form.ok());
    const std::string bytes = renderFixed(row.message);
    EXPECT_EQ(readGolden(row.golden), bytes);
    EXPECT_EQ(bytes.size(), form->size());
  }
  // Rendering stores the part headers in the message itself: the default type for an attachment
  // that names none, and a Content-Id made from the file name.
  EXPECT_EQ("application/octet-stream", rows[3].message.Attachments[0].PartHeaders.get("Content-Type"));
  EXPECT_EQ("<notes>", rows[3].message.Attachments[0].PartHeaders.get("Content-Id"));
}

// After the blank line that ends the part's headers comes the CR LF that belongs to the delimiter.
// An empty attachment must not add an empty base64 line between them.
TEST_F(WireLayout, EmptyAttachmentIsFollowedAtOnceByTheClosingDelimiter) {
  MailMessage message = sampleMessage("", "text");
  message.Attachments.push_back(attachmentOf("empty.bin", "", ""));
  const std::string bytes = renderFixed(message);
  EXPECT_THAT(bytes, ::testing::EndsWith("Content-Type: application/octet-stream\r\n\r\n\r\n--" +
                                         std::string(kFixedBoundary) + "--\r\n"));
}

TEST_F(WireLayout, ExtraHeadersAreWrittenAfterTheGeneratedOnesWithoutReplacingThem) {
  MailMessage message = sampleMessage("", "x");
  message.ExtraHeaders.set("x-priority", "1 (Highest)");
  // This name clashes with a generated field, so the extra value is dropped, while X-Priority is
  // kept and its name put in canonical form.
  message.ExtraHeaders.set("Mime-Version", "2.0");
  const std::string bytes = renderFixed(message);
  EXPECT_THAT(bytes, HasSubstr("Content-Transfer-Encoding: quoted-printable\r\nX-Priority: 1 (Highest)\r\n\r\nx"));
  EXPECT_THAT(bytes, HasSubstr("Mime-Version: 1.0\r\n"));
  EXPECT_THAT(bytes, Not(HasSubstr("2.0")));
}

// The top-level fields of a rendering, each as its lines without CR LF.
std::vector<std::vector<std::string>> headerFields(const std::string& bytes) {
  std::vector<std::vector<std::string>> fields;
  // Adding 2 keeps the CR LF of the last field, so each line in the block ends in one and the
  // search in the loop finds it.
  const std::string block = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
  for (std::size_t start = 0; start < block.size();) {
    const std::size_t end = block.find("\r\n", start);
    const std::string line = block.substr(start, end - start);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      // A continuation line keeps its leading blank, so joining the lines of a field is all that
      // unfolding takes.
      fields.back().push_back(line);
    } else {
      fields.push_back({line});
    }
    start = end + 2;
  }
  return fields;
}

// Steps from character to character by decoded length and stops at the first invalid one. An empty
// string counts as valid.
bool isValidUtf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const text::DecodedChar c = text::decodeUtf8(bytes, at);
    if (!c.valid) return false;
    at += c.length;
  }
  return true;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Counting from 100 keeps the number at three digits for up to 900 recipients, so each address has
// 21 characters and line lengths can be worked out.
std::vector<std::string> numberedRecipients(std::size_t count) {
  std::vector<std::string> recipients;
  for (std::size_t i = 0; i < count; ++i) recipients.push_back("reader" + std::to_string(100 + i) + "@example.com");
  return recipients;
}

// A field is folded only where its one line would pass 998 characters, and
// then into lines of at most 78 wherever a blank allows, never over 998;
// removing the folds (RFC 5322 section 2.2.3) gives back the field as one
// line would have held it, or, where a word too long for any line had to be
// encoded, the same text once decoded. A field of 998 characters stays one
// line.
TEST_F(WireLayout, FieldsOverTheLineLimitAreFoldedAndUnfoldToTheSameValue) {
  // What the subject should look like on the wire: unchanged, wholly in encoded words, or with
  // only its overlong runs encoded. For the mixed form the loop checks line lengths and folding
  // but not the value.
  enum class Subject { kPlain, kEncoded, kMixed };
  struct Row {
    const char* label;
    std::string subject;
    Subject form;
    std::vector<std::string> recipients;
    std::string from = "Sender <sender@example.com>";
  };
  const auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& item : list) out += (out.empty() ? "" : ", ") + item;
    return out;
  };
  // "To: " and the bare addresses, each written in angle brackets.
  std::vector<std::string> exactly998 = numberedRecipients(38);
  // The 38 addresses of 21 characters and 37 separators make 872; with "To: " and the 76 angle
  // brackets that is 952, so 46 letters are put in front of the last address to reach 998.
  exactly998.back().insert(0, std::string(998 - (4 + joined(exactly998).size() + 2 * 38), 'x'));
  std::vector<std::string> justOver = exactly998;
  justOver.back().insert(0, "x");
  const std::string chinese = repeated("\xE6\xB1\x89\xE5\xAD\x97", 50);  // 100 characters
  // "Subject: " takes 9 characters, so 989 letters fill a line of exactly 998 and stay plain,
  // while 990 make 999 and, having no blank to fold at, must be encoded. The 100 Chinese
  // characters are 300 bytes, or 900 characters once written as =XX, even before the framing of
  // the encoded words.
  const Row rows[] = {
      {"100 Chinese characters", chinese, Subject::kEncoded, {"ann@example.net"}},
      {"1,249 ASCII characters in words", repeated("Quarterly ", 124) + "report.", Subject::kPlain,
       {"ann@example.net"}},
      {"1,249 ASCII characters unbroken", std::string(1249, 'x'), Subject::kEncoded, {"ann@example.net"}},
      {"989 unbroken, a line of exactly 998", std::string(989, 'a'), Subject::kPlain, {"ann@example.net"}},
      {"990 unbroken", std::string(990, 'a'), Subject::kEncoded, {"ann@example.net"}},
      {"leading and trailing blanks kept", "  \t" + repeated("word ", 250) + " \t", Subject::kPlain,
       {"ann@example.net"}},
      {"an unbroken run among words", "see " + std::string(1000, 'y') + " and " + std::string(1000, 'z') + " end",
       Subject::kMixed, {"ann@example.net"}},
      {"four-byte characters", repeated("\xF0\x9F\x98\x80", 300), Subject::kEncoded, {"ann@example.net"}},
      {"60 recipients", "Report", Subject::kPlain, numberedRecipients(60)},
      {"a To line of exactly 998", "Report", Subject::kPlain, exactly998},
      {"a To line of 999", "Report", Subject::kPlain, justOver},
      {"a From of 60 addresses", "Report", Subject::kPlain, {"ann@example.net"}, joined(numberedRecipients(60))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailMessage message = createEmail(row.from, row.recipients, row.subject, "text", "");
    const std::string bytes = renderFixed(message);
    for (const std::vector<std::string>& field : headerFields(bytes)) {
      std::string unfolded;
      for (const std::string& line : field) {
        EXPECT_LE(line.size(), 998u) << line;
        if (field.size() > 1) {
          EXPECT_LE(line.size(), 78u) << line;
        }
        // Only the line ends are removed; the blank that opens a continuation line was part of the
        // value, so a fold that added or lost one shows up below.
        unfolded += line;
      }
      SCOPED_TRACE(unfolded.substr(0, 100));
      const std::string name = unfolded.substr(0, unfolded.find(':'));
      const std::string value = unfolded.substr(name.size() + 2);
      if (name == "From" || name == "To") {
        // Folding must happen exactly when the single line would pass 998, so needless folding
        // fails as well.
        EXPECT_EQ(field.size() > 1, name.size() + 2 + value.size() > 998);
        const std::string original = name == "From" ? row.from : joined(row.recipients);
        // The expected value is the address list formatted on one line, so folding may not change
        // anything between the addresses.
        EXPECT_EQ(value, formatAddressList(original));
      } else if (name == "Subject") {
        const std::string oneLine = "Subject: " + encodeHeaderValue("UTF-8", row.subject);
        EXPECT_EQ(field.size() > 1, oneLine.size() > 998);
        if (field.size() == 1) {
          EXPECT_EQ(unfolded, oneLine);
        }
        if (row.form == Subject::kPlain) {
          EXPECT_EQ(value, row.subject);
        }
        if (row.form == Subject::kEncoded) {
          EXPECT_EQ(testing::decodeQWords(value, "UTF-8", 75), std::optional<std::string>(row.subject));
          // Each word holds whole characters.
          for (std::size_t start = 0; start < value.size();) {
            // The last word has no blank after it; find then returns npos, and min turns that into
            // the end of the value.
            const std::size_t end = std::min(value.find(' ', start), value.size());
            // Decoding word by word catches a character split between two words, which the joined
            // decoding above would put together again unnoticed.
            EXPECT_TRUE(isValidUtf8(*testing::decodeQWords(value.substr(start, end - start), "UTF-8", 75)));
            start = end + 1;
          }
        }
      } else {
        EXPECT_EQ(field.size(), 1u);
      }
    }
  }
}

TEST_F(WireLayout, StreamedPiecesAreBoundedAndJoinToTheRenderedBytes) {
  MailMessage message = sampleMessage("Big", "see attachment\n");
  // Three full chunks of 57 KiB and 100 bytes more, so the last of the four chunks is a short one.
  std::string content(57 * 1024 * 3 + 100, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 253);
  message.Attachments.push_back(attachmentOf("big.bin", "", content));

  Result<WireForm> form = WireForm::prepare(message, fixedEnvironment());
  ASSERT_TRUE(form.ok());
  std::vector<std::string> pieces;
  ASSERT_TRUE(form->writeTo([&](std::string_view piece) {
    pieces.emplace_back(piece);
    return Status{};
  }).ok());

  std::string joined;
  std::size_t largest = 0;
  for (const std::string& piece : pieces) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
    largest = std::max(largest, piece.size());
  }
  EXPECT_EQ(renderFixed(message), joined);
  EXPECT_EQ(joined.size(), form->size());
  // Header block, text part, attachment head, four base64 chunks, closing delimiter.
  EXPECT_EQ(8u, pieces.size());
  // A full chunk is 1024 base64 lines of 76 characters and a CR LF, which makes 79872 bytes;
  // memory use thus does not grow with the attachment.
  EXPECT_LE(largest, 1024u * 78);
}

TEST_F(WireLayout, AFailingSinkStopsTheStream) {
  MailMessage message = sampleMessage("s", "text");
  message.Attachments.push_back(attachmentOf("a.bin", "", std::string(200000, 'a')));
  Result<WireForm> form = WireForm::prepare(message, fixedEnvironment());
  ASSERT_TRUE(form.ok());
  int calls = 0;
  const Status status = form->writeTo([&](std::string_view) -> Status {
    // The first three calls carry the header block, the text part and the attachment head, so the
    // sink fails on the first of four content chunks, with more still to send.
    if (++calls == 4) return makeError("write: broken pipe");
    return {};
  });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("write: broken pipe", status.error().message);
  // A count above 4 would mean that the stream went on after the sink had refused a piece.
  EXPECT_EQ(4, calls);
}

// The file name reaches two part headers; neither may break its quoting or
// start a header line of its own.
TEST_F(WireLayout, AttachmentFileNamesCannotBreakThePartHeaders) {
  struct Row {
    const char* label;
    std::string fileName;
    std::string disposition;
    std::string contentId;
  };
  // Quotes and backslashes are escaped inside the quoted name. A control character switches the
  // whole name to the percent-encoded form, where the colon, the at sign and the percent sign are
  // encoded too. The Content-Id replaces just the control characters, so its colon and at sign
  // stay.
  const Row rows[] = {
      {"plain", "report.pdf", " filename=\"report.pdf\"", "<report.pdf>"},
      {"utf-8", "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt", " filename=\"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt\"",
       "<na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.txt>"},
      {"quote", "say \"hi\".txt", " filename=\"say \\\"hi\\\".txt\"", "<say \"hi\".txt>"},
      {"backslash", "a\\b", " filename=\"a\\\\b\"", "<a\\b>"},
      {"header injection", "x.txt\r\nBcc: evil@example.com",
       " filename*=utf-8''x.txt%0D%0ABcc%3A%20evil%40example.com", "<x.txt%0D%0ABcc: evil@example.com>"},
      {"control and utf-8", "\xC3\xA4\t*'%;.txt\x7F", " filename*=utf-8''%C3%A4%09%2A%27%25%3B.txt%7F",
       "<\xC3\xA4%09*'%;.txt%7F>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    MailMessage message = sampleMessage("", "");
    message.Attachments.push_back(attachmentOf(row.fileName, "", "x"));
    const std::string bytes = renderFixed(message);
    // The three headers must follow each other directly, which leaves no room for a line smuggled
    // in by the file name.
    EXPECT_THAT(bytes, HasSubstr("\r\nContent-Disposition: attachment;\r\n" + row.disposition +
                                 "\r\nContent-Id: " + row.contentId + "\r\nContent-Transfer-Encoding: base64\r\n"));
    EXPECT_THAT(bytes, Not(HasSubstr("\nBcc:")));
  }
}

TEST(MessageDate, UsesTheLocalZoneWithANumericOffset) {
  struct Row {
    const char* zone;
    long long seconds;
    const char* date;
  };
  // In these zone strings a positive number means west of Greenwich, so EST5 gives -0500 and -5:30
  // gives +0530. The half-hour rows also move the local date or cross into a leap day.
  const Row rows[] = {
      {"UTC0", 1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"EST5", 1700000000, "Tue, 14 Nov 2023 17:13:20 -0500"},
      {"<+0530>-5:30", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"},
      {"<-0930>9:30", 1709210096, "Thu, 29 Feb 2024 03:04:56 -0930"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zone);
    ScopedTimeZone zone(row.zone);
    // The extra 999 milliseconds must be cut off; rounding would turn 22:13:20 into 22:13:21.
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(row.seconds)) +
                      std::chrono::milliseconds(999);
    EXPECT_EQ(row.date, formatMessageDate(time));
  }
}

TEST(MessageId, JoinsClockPidRandomNumberAndHost) {
  MessageEnvironment environment = fixedEnvironment();
  EXPECT_EQ(kFixedMessageId, *newMessageId(environment));

  // An empty host name gets a fixed substitute, so the part after the at sign is never empty.
  environment.hostName = [] { return std::string(); };
  EXPECT_THAT(*newMessageId(environment), ::testing::EndsWith("@localhost.localdomain>"));

  // 2^63 - 1 itself is excluded: a draw of all ones is drawn again.
  int draws = 0;
  environment.randomBytes = [&](std::span<unsigned char> out) {
    std::fill(out.begin(), out.end(), draws++ == 0 ? 0xFF : 0x00);
    return Status{};
  };
  EXPECT_EQ("<1700000000123456789.4242.0@localhost.localdomain>", *newMessageId(environment));
  // Exactly two draws: the first is rejected and the second, all zeros, is accepted as the number
  // 0.
  EXPECT_EQ(2, draws);

  // The top bit of a draw is dropped, not the draw.
  environment.randomBytes = [](std::span<unsigned char> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    // The last byte is the lowest, so the draw without its top bit is 2^63 - 2, the largest number
    // allowed. This source repeats itself, so refusing the draw would keep the call from
    // returning.
    out[7] = 0xFE;
    return Status{};
  };
  EXPECT_EQ("<1700000000123456789.4242.9223372036854775806@localhost.localdomain>", *newMessageId(environment));
}

TEST(MessageId, SystemSourcesGiveTheDocumentedShape) {
  const Result<std::string> first = newMessageId();
  const Result<std::string> second = newMessageId();
  ASSERT_TRUE(first.ok() && second.ok());
  std::smatch match;
  // The clock and process numbers may not begin with a zero, while the random number may be 0
  // itself. The match refers to the characters of *first, which outlives it.
  ASSERT_TRUE(std::regex_match(*first, match, std::regex(R"(<([1-9][0-9]*)\.([1-9][0-9]*)\.(0|[1-9][0-9]*)@(.+)>)")))
      << *first;
  EXPECT_EQ(std::to_string(::getpid()), match[2].str());
  EXPECT_NE(*first, *second);
}

TEST(Boundary, IsSixtyLowerCaseHexDigitsOfFreshRandomBytes) {
  // No Message-Id is drawn before this, so the boundary starts at byte 00 and not at 08. Its 30
  // bytes give 60 digits.
  EXPECT_EQ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d", *newBoundary(fixedEnvironment()));
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const Result<std::string> boundary = newBoundary();
    ASSERT_TRUE(boundary.ok());
    EXPECT_TRUE(std::regex_match(*boundary, std::regex("[0-9a-f]{60}"))) << *boundary;
    seen.insert(*boundary);
  }
  EXPECT_EQ(4u, seen.size());
}

TEST(RenderMessage, ReportsARandomSourceFailureAsAnError) {
  // The Message-Id is drawn first, the boundary second; either draw may fail.
  for (int failingDraw : {1, 2}) {
    SCOPED_TRACE(failingDraw);
    MessageEnvironment environment = fixedEnvironment();
    int draws = 0;
    // Zeros are an acceptable draw for the Message-Id, so in the second round the first draw
    // passes and the failure falls on the boundary.
    environment.randomBytes = [&](std::span<unsigned char> out) -> Status {
      if (++draws == failingDraw) return makeError("getrandom: function not implemented");
      std::fill(out.begin(), out.end(), 0);
      return {};
    };
    MailMessage message = sampleMessage("s", "t");
    // The boundary is needed to separate parts, so the message gets an attachment to make the
    // second draw happen.
    message.Attachments.push_back(attachmentOf("a", "", "x"));
    const Result<std::string> bytes = renderMessage(message, environment);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ("getrandom: function not implemented", bytes.error().message);
  }
}

TEST(RenderMessage, DrawsFreshRandomPartsEachTime) {
  MailMessage message = sampleMessage("s", "t");
  message.Attachments.push_back(attachmentOf("a.txt", "text/plain; charset=utf-8", "x"));
  const Result<std::string> first = renderMessage(message);
  const Result<std::string> second = renderMessage(message);
  ASSERT_TRUE(first.ok() && second.ok());
  // The same message is rendered twice, so nothing random may be kept in it from the first
  // rendering.
  EXPECT_NE(*first, *second);
  EXPECT_THAT(*first, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
}

}  // namespace
}  // namespace postwick
