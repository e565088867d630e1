// The outgoing message: the MailMessage record and its attachment, createEmail,
// and the MIME wire form (RFC 5322 headers, folded only where a line would
// pass 998 characters, a quoted-printable text part, an optional base64
// attachment in RFC 2046 multipart/mixed), whole or streamed in
// pieces, a large regular file read block by block while it is sent. Clock,
// process id, host name and random bytes come from a MessageEnvironment, so
// that a rendering can be reproduced exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_descriptor.h"
#include "result.h"

namespace postwick {

// Header name -> values, names kept in canonical form ("Mime-Version").
class HeaderTable {
 public:
  // The first letter and every letter after "-" upper case, all other letters
  // lower case; a name holding a byte that RFC 5322 does not allow in a field
  // name (anything but "!" to "~" without ":") is returned unchanged.
  static std::string canonicalName(std::string_view name);
  // Replaces the whole value list of `name` by one value.
  void set(std::string_view name, std::string value);
  bool has(std::string_view name) const;
  // The first value of `name`, or the empty text when it has none.
  std::string_view get(std::string_view name) const;
  // Entries in ascending byte order of their names.
  const std::map<std::string, std::vector<std::string>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::vector<std::string>> entries_;
};

// A regular file that is sent as it is read: opened, its size taken and its
// first block read before connecting, the rest read block by block while the
// message goes out, so that no copy of the whole file is ever held. Exactly
// the size taken at opening is sent; bytes added later are not.
class AttachmentFile {
 public:
  // Bytes per read, a whole number of base64 lines (57 bytes each), so that
  // the lines of successive blocks join seamlessly.
  static constexpr std::size_t kBlockBytes = 57 * 4096;

  AttachmentFile(std::string path, FileDescriptor file, std::uint64_t size, std::string firstBlock)
      : path_(std::move(path)), file_(std::move(file)), size_(size), firstBlock_(std::move(firstBlock)) {}

  std::uint64_t size() const { return size_; }
  // The first min(size, kBlockBytes) bytes, read at opening.
  std::string_view firstBlock() const { return firstBlock_; }
  // Fills `out` with the bytes from `offset` on (pread, so the descriptor's
  // own position is never used). Fails with "read PATH: REASON", REASON being
  // the system's text or, when the file ends first, "the file became shorter
  // while it was sent".
  Status readAt(std::uint64_t offset, std::span<char> out) const;

 private:
  std::string path_;
  FileDescriptor file_;
  std::uint64_t size_;
  std::string firstBlock_;
};

struct MailAttachment {
  std::string FileName;
  std::string ContentType;
  // The whole content, unless `File` is set.
  std::string Content;
  HeaderTable PartHeaders;
  // Set for a file streamed while the message is sent; `Content` is empty then.
  std::shared_ptr<const AttachmentFile> File;

  // The number of content bytes the message carries.
  std::uint64_t contentSize() const { return File ? File->size() : Content.size(); }
};

struct MailMessage {
  std::string FromAddress;
  std::vector<std::string> Recipients;
  std::string Subject;
  std::string TextBody;
  std::vector<MailAttachment> Attachments;
  // Written after the generated headers, which they never replace.
  HeaderTable ExtraHeaders;
};

// Never fails: an attachment that cannot be opened or read is left out silently.
MailMessage createEmail(std::string_view from, const std::vector<std::string>& recipients,
                        std::string_view subject, std::string_view text,
                        std::string_view attachmentPath);

// Appends the file at `path` to the message's attachments, or returns the
// open/read error ("open PATH: no such file or directory", "read PATH: is a
// directory", "out of memory" for content that cannot be held in memory) and
// leaves the message unchanged. A regular file larger than one block, on a
// file system whose sizes are true (not procfs, sysfs and the like), is kept
// open as an AttachmentFile with its first block read; anything else (a pipe,
// a device, a pseudo-file, a small file) is read whole now. The pointer stays
// valid until the attachment list changes.
Result<MailAttachment*> loadAttachment(MailMessage& message, const std::string& path);

// Everything that differs from one rendering to the next.
struct MessageEnvironment {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<long()> processId;
  // The machine's host name; the empty text when it cannot be obtained.
  std::function<std::string()> hostName;
  // Fills the span from a cryptographically strong source, or fails.
  std::function<Status(std::span<unsigned char>)> randomBytes;
};

// The system clock, getpid, gethostname and getrandom(2).
const MessageEnvironment& systemEnvironment();

// "<" nanoseconds "." pid "." random in [0, 2^63-1) "@" host ">", the host
// being "localhost.localdomain" when none can be obtained. Fails only with the
// random source's error.
Result<std::string> newMessageId(const MessageEnvironment& environment = systemEnvironment());
// 30 random bytes as 60 lower-case hex digits.
Result<std::string> newBoundary(const MessageEnvironment& environment = systemEnvironment());
// RFC 5322 date-time in the process's local time zone with a numeric zone:
// "Tue, 14 Nov 2023 22:13:20 +0000".
std::string formatMessageDate(std::chrono::system_clock::time_point time);

// Receives the wire form in pieces; a failed write stops the stream.
using ByteSink = std::function<Status(std::string_view)>;

// A message whose random parts (Message-Id, boundary) and Date are fixed, so
// that streaming it cannot fail except through the sink or, for an attachment
// read while it is sent, through reading the file. Holds the header block and
// the encoded text itself and refers to the attachments' content, which it
// encodes on the fly; the message must outlive it unchanged.
class WireForm {
 public:
  // Fills in the attachments' part headers, draws the Message-Id and the
  // boundary and reads the clock. Fails only with the random source's error.
  static Result<WireForm> prepare(MailMessage& message,
                                  const MessageEnvironment& environment = systemEnvironment());

  // The exact number of bytes that writeTo produces.
  std::uint64_t size() const;
  // The message's size as RFC 1870 counts it for SMTP: size() and the line
  // end that the DATA phase adds when the wire form lacks one.
  std::uint64_t sizeAsSent() const;
  // Writes the wire form into `sink` in pieces: the header block, the text
  // part, each attachment's head and its base64 lines in bounded chunks, the
  // closing delimiter. The base64 lines go to `lineSink` when one is given:
  // whole CR LF lines that never begin with "." and hold no other CR or LF,
  // which a DATA encoder may pass through unexamined. Returns the first
  // failure of a sink or of reading a file, after which nothing more is
  // written.
  Status writeTo(const ByteSink& sink, const ByteSink& lineSink = {}) const;

 private:
  struct Part {
    std::string head;              // delimiter, part header lines, empty line
    std::string_view content;      // written as base64 lines
    const AttachmentFile* file = nullptr;  // instead of `content`
  };

  WireForm() = default;

  std::string headerBlock_;  // top-level header lines and the empty line
  std::string textPart_;     // the encoded text, with its delimiter and head when multipart
  std::vector<Part> attachmentParts_;
  std::string closingDelimiter_;
};

// The complete wire form as bytes, or the random source's error.
Result<std::string> renderMessage(MailMessage& message);
Result<std::string> renderMessage(MailMessage& message, const MessageEnvironment& environment);

}  // namespace postwick
