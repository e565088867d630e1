// The outgoing message: the MailMessage record and its attachment, createEmail,
// and the MIME wire form (RFC 5322 headers, a quoted-printable text part, an
// optional base64 attachment in RFC 2046 multipart/mixed), whole or streamed in
// pieces. Clock, process id, host name and random bytes come from a
// MessageEnvironment, so that a rendering can be reproduced exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

struct MailAttachment {
  std::string FileName;
  std::string ContentType;
  std::string Content;
  HeaderTable PartHeaders;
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
// leaves the message unchanged. The pointer stays valid until
// the attachment list changes.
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
// that streaming it cannot fail except through the sink. Holds the header
// block and the encoded text itself and refers to the attachments' content,
// which it encodes on the fly; the message must outlive it unchanged.
class WireForm {
 public:
  // Fills in the attachments' part headers, draws the Message-Id and the
  // boundary and reads the clock. Fails only with the random source's error.
  static Result<WireForm> prepare(MailMessage& message,
                                  const MessageEnvironment& environment = systemEnvironment());

  // The exact number of bytes that writeTo produces.
  std::size_t size() const;
  // Writes the wire form into `sink` in pieces: the header block, the text
  // part, each attachment's head and its base64 lines in bounded chunks, the
  // closing delimiter. Returns the sink's first failure, after which nothing
  // more is written.
  Status writeTo(const ByteSink& sink) const;

 private:
  struct Part {
    std::string head;              // delimiter, part header lines, empty line
    std::string_view content;      // written as base64 lines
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
