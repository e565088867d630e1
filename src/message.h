// The outgoing message: the MailMessage record and its attachment, createEmail,
// and the MIME wire form (RFC 5322 headers, a quoted-printable text part, an
// optional base64 attachment in multipart/mixed), whole or streamed in pieces.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace postwick {

// Header name -> values, names kept in canonical form ("Mime-Version").
class HeaderTable {
 public:
  static std::string canonicalName(std::string_view name);
  // Replaces the whole value list of `name` by one value.
  void set(std::string_view name, std::string value);
  bool has(std::string_view name) const;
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
  HeaderTable ExtraHeaders;
};

// Never fails: an attachment that cannot be opened or read is left out silently.
MailMessage createEmail(std::string_view from, const std::vector<std::string>& recipients,
                        std::string_view subject, std::string_view text,
                        std::string_view attachmentPath);

// Appends the file at `path` to the message's attachments, or returns the
// open/read error and leaves the message unchanged.
Result<MailAttachment*> loadAttachment(MailMessage& message, const std::string& path);

// Receives the wire form in pieces; a failed write stops the stream.
using ByteSink = std::function<Status(std::string_view)>;

// A message whose random parts (Message-Id, boundary) and Date are fixed, so
// that streaming it cannot fail except through the sink. Refers to the
// message's content; the message must outlive it.
class WireForm;

// The complete wire form as bytes, or the random source's error.
Result<std::string> renderMessage(MailMessage& message);

}  // namespace postwick
