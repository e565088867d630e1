// Builds a message from the input (subject, text, an attachment held in memory
// or a file streamed while it is sent, its size near the boundaries of the
// pieces it is encoded in) and reads the wire form back: the size computed
// beforehand is the number of bytes written, the line sink gets only lines the
// DATA encoder may pass unexamined, the headers and parts are where the
// boundary says, the text decodes back and the base64 decodes to the
// attachment's bytes. A file that grows while it is sent is sent at its size
// at opening; one that shrinks fails the write with the reading error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "file_descriptor.h"
#include "fuzz_input.h"
#include "message.h"
#include "support/message_fixtures.h"
#include "support/mime_decoders.h"
#include "text.h"

namespace {

using postwick::AttachmentFile;
using postwick::MailMessage;
using postwick::Status;

[[noreturn]] void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "detail: %s\n", postwick::text::quote(detail.substr(0, 400)).c_str());
  std::abort();
}

void require(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) violated(what, detail);
}

// Content whose every byte depends on its position as well as on the seed, so
// that a piece sent twice, left out or taken from the wrong offset shows.
std::string attachmentContent(std::size_t size, std::string_view seed) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char base = seed.empty() ? 0x5a : static_cast<unsigned char>(seed[i % seed.size()]);
    content[i] = static_cast<char>(base + 31 * (i / 57) + (i >> 16));
  }
  return content;
}

bool writeFully(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// The value of the header field `name` in `block` (CR LF lines, folded lines
// unfolded by dropping their CR LF), or nothing when absent.
std::optional<std::string> headerValue(std::string_view block, std::string_view name) {
  const std::string start = std::string(name) + ": ";
  std::size_t at = block.starts_with(start) ? 0 : block.find("\r\n" + start);
  if (at == std::string_view::npos) return std::nullopt;
  at += at == 0 ? start.size() : start.size() + 2;
  std::string value;
  for (;;) {
    const std::size_t end = block.find("\r\n", at);
    value.append(block.substr(at, end - at));
    if (end == std::string_view::npos || end + 2 >= block.size() || (block[end + 2] != ' ' && block[end + 2] != '\t')) {
      return value;
    }
    at = end + 2;
  }
}

// Every line of a header block ends in CR LF, holds no other CR or LF, is at
// most 998 characters long (RFC 5322) and is a field ("Name: ...") or the
// continuation of one.
void checkHeaderBlock(std::string_view block, const char* what) {
  require(block.ends_with("\r\n"), what, block);
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t end = block.find("\r\n", at);
    const std::string_view line = block.substr(at, end - at);
    require(line.find_first_of("\r\n") == std::string_view::npos, "a header line holds a lone CR or LF", line);
    require(line.size() <= 998, "a header line longer than 998 characters", line);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    require(continuation ? at > 0 : line.find(": ") != std::string_view::npos && line.find(": ") > 0,
            "a header line is neither a field nor its continuation", line);
    at = end + 2;
  }
}

// Base64 in 76-character CR LF lines, the last one shorter, back to bytes.
std::string decodeBase64Lines(std::string_view lines) {
  std::string joined;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find("\r\n", at);
    require(end != std::string_view::npos, "a base64 line lacks its CR LF");
    require(end - at == 76 || (end + 2 == lines.size() && end - at <= 76 && end > at), "base64 line length",
            lines.substr(at, end - at));
    joined.append(lines.substr(at, end - at));
    at = end + 2;
  }
  postwick::Result<std::string> decoded = postwick::decodeBase64(joined);
  require(decoded.ok(), "the base64 does not decode");
  return std::move(decoded).value();
}

void checkLinesForTheEncoder(std::string_view lines) {
  require(!lines.empty() && lines.ends_with("\r\n"), "the line sink got a piece that is not whole lines");
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find("\r\n", at);
    const std::string_view line = lines.substr(at, end - at);
    require(!line.starts_with('.'), "the line sink got a line that begins with a dot", line);
    require(line.find_first_of("\r\n") == std::string_view::npos, "the line sink got a lone CR or LF", line);
    at = end + 2;
  }
}

struct Expected {
  std::string subject;
  std::string text;
  bool hasAttachment = false;
  std::string content;  // the attachment's bytes as they were when it was attached
};

// The message reads back as composed.
void checkStructure(const std::string& wire, const Expected& expected) {
  const std::size_t headerEnd = wire.find("\r\n\r\n");
  require(headerEnd != std::string::npos, "no empty line ends the header block");
  const std::string_view headers = std::string_view(wire).substr(0, headerEnd + 2);
  const std::string_view body = std::string_view(wire).substr(headerEnd + 4);
  checkHeaderBlock(headers, "the header block does not end in CR LF");
  for (const char* name : {"From", "To", "Message-Id", "Date", "Mime-Version", "Content-Type"}) {
    require(headerValue(headers, name).has_value(), "a generated header field is missing", name);
  }
  require(headerValue(headers, "Subject").has_value() == !expected.subject.empty(),
          "a Subject field without a subject, or none with one");
  const std::string contentType = *headerValue(headers, "Content-Type");

  if (!expected.hasAttachment) {
    require(contentType == "text/plain; charset=UTF-8", "single-part Content-Type", contentType);
    const auto text = postwick::testing::decodeQuotedPrintable(body);
    require(text && *text == postwick::testing::normalizeLineEnds(expected.text), "the text does not read back",
            body);
    return;
  }

  const std::string kTypePrefix = "multipart/mixed; boundary=";
  require(contentType.starts_with(kTypePrefix), "multipart Content-Type", contentType);
  const std::string boundary = contentType.substr(kTypePrefix.size());
  require(boundary.size() == 60, "the boundary is not 60 hex digits", boundary);
  // The boundary of a reproducible rendering is known in advance; a text that
  // holds it is no fault of the wire form, and a random one never does.
  if (expected.text.find(boundary) != std::string::npos) return;

  const std::string opening = "--" + boundary + "\r\n";
  const std::string delimiter = "\r\n--" + boundary + "\r\n";
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  require(body.starts_with(opening), "the body does not start with the first delimiter", body.substr(0, 80));
  require(body.ends_with(closing), "the body does not end with the closing delimiter");
  std::string_view parts = body.substr(opening.size(), body.size() - opening.size() - closing.size());

  if (!expected.text.empty()) {
    const std::size_t next = parts.find(delimiter);
    require(next != std::string_view::npos, "no delimiter after the text part");
    const std::string_view part = parts.substr(0, next);
    parts.remove_prefix(next + delimiter.size());
    const std::size_t partHeaderEnd = part.find("\r\n\r\n");
    require(partHeaderEnd != std::string_view::npos, "the text part has no empty line");
    const std::string_view partHeaders = part.substr(0, partHeaderEnd + 2);
    checkHeaderBlock(partHeaders, "the text part's header block");
    require(headerValue(partHeaders, "Content-Transfer-Encoding") == "quoted-printable", "text part encoding");
    const auto text = postwick::testing::decodeQuotedPrintable(part.substr(partHeaderEnd + 4));
    require(text && *text == postwick::testing::normalizeLineEnds(expected.text),
            "the text part does not read back");
  }

  require(parts.find(delimiter) == std::string_view::npos, "more parts than one attachment");
  const std::size_t partHeaderEnd = parts.find("\r\n\r\n");
  require(partHeaderEnd != std::string_view::npos, "the attachment part has no empty line");
  const std::string_view partHeaders = parts.substr(0, partHeaderEnd + 2);
  checkHeaderBlock(partHeaders, "the attachment part's header block");
  require(headerValue(partHeaders, "Content-Transfer-Encoding") == "base64", "attachment encoding");
  // An empty attachment has no lines, and its part ends at the empty line.
  const std::string_view lines = parts.substr(std::min(parts.size(), partHeaderEnd + 4));
  require(decodeBase64Lines(lines) == expected.content, "the attachment does not decode to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(std::string_view(reinterpret_cast<const char*>(data), size));
  const unsigned shape = input.byte();
  const unsigned sizeClass = input.byte();
  const unsigned offsetByte = input.byte();
  const bool hasAttachment = (shape & 1) != 0;
  const bool streamed = (shape & 2) != 0;
  const unsigned change = (shape >> 2) & 3;  // of a file after attaching: 1 grows, 2 shrinks
  Expected expected;
  // Up to 1,020 bytes: long enough for a subject that must be folded.
  expected.subject = std::string(input.take(input.byte() * 4));
  expected.text = std::string(input.take(input.byte() * 4));
  expected.hasAttachment = hasAttachment;

  MailMessage message;
  message.FromAddress = "Sender <sender@example.com>";
  message.Recipients = {"alice@example.com", "Bob <bob@example.org>"};
  message.Subject = expected.subject;
  message.TextBody = expected.text;

  // Near a multiple of the piece the content is encoded in: a file's read
  // block, or the chunk of content held in memory; small sizes as they come.
  const std::size_t unit = streamed ? AttachmentFile::kBlockBytes : 57 * 1024;
  const auto offset = static_cast<long>(offsetByte % 131) - 65;
  const long wanted = sizeClass < 64 ? static_cast<long>(offsetByte) : static_cast<long>((sizeClass % 3) * unit) + offset;
  const auto contentSize = static_cast<std::size_t>(std::max(0L, wanted));
  const std::string content = hasAttachment ? attachmentContent(contentSize, input.rest()) : std::string();
  expected.content = content;

  const postwick::FileDescriptor file(hasAttachment && streamed ? ::memfd_create("attachment", MFD_CLOEXEC) : -1);
  std::size_t shrunkTo = content.size();
  if (hasAttachment && streamed) {
    require(file.get() >= 0 && writeFully(file.get(), content, 0), "cannot write the attachment file");
    const std::string path = "/proc/self/fd/" + std::to_string(file.get());
    postwick::Result<postwick::MailAttachment*> attached = postwick::loadAttachment(message, path);
    require(attached.ok(), "the attachment file does not load");
    require(((*attached)->File != nullptr) == (content.size() > AttachmentFile::kBlockBytes),
            "a file larger than one block is not streamed, or a smaller one is");
    if (change == 1) {
      require(writeFully(file.get(), "grown after attaching", static_cast<off_t>(content.size())), "cannot grow");
    } else if (change == 2 && !content.empty()) {
      shrunkTo = content.size() - 1 - offsetByte % std::min<std::size_t>(content.size(), 200);
      require(::ftruncate(file.get(), static_cast<off_t>(shrunkTo)) == 0, "cannot shrink");
    }
  } else if (hasAttachment) {
    message.Attachments.push_back({"data.bin", "application/octet-stream", content, {}, nullptr});
  }
  const bool readsShortFile = hasAttachment && streamed && shrunkTo < content.size() &&
                              content.size() > AttachmentFile::kBlockBytes;

  postwick::Result<postwick::WireForm> form = postwick::WireForm::prepare(message, postwick::test::fixedEnvironment());
  require(form.ok(), "prepare failed with a random source that cannot fail");

  std::string viaLines;
  const Status withLineSink = form->writeTo(
      [&](std::string_view piece) {
        require(!piece.empty(), "an empty piece was written");
        viaLines.append(piece);
        return Status{};
      },
      [&](std::string_view lines) {
        checkLinesForTheEncoder(lines);
        viaLines.append(lines);
        return Status{};
      });
  std::string whole;
  const Status withoutLineSink = form->writeTo([&](std::string_view piece) {
    whole.append(piece);
    return Status{};
  });

  if (readsShortFile) {
    const std::string failure = "read /proc/self/fd/" + std::to_string(file.get()) +
                                ": the file became shorter while it was sent";
    require(!withLineSink && withLineSink.error().message == failure, "a shrunk file's failure text",
            withLineSink ? "" : withLineSink.error().message);
    require(!withoutLineSink && withoutLineSink.error().message == failure, "a shrunk file's failure text");
    require(viaLines.size() < form->size() && viaLines == whole, "more written than the size, or differently");
    return 0;
  }
  require(withLineSink.ok() && withoutLineSink.ok(), "writing to sinks that cannot fail failed");
  require(viaLines == whole, "the line sink changes the bytes written");
  require(whole.size() == form->size(), "size() is not the number of bytes written",
          std::to_string(form->size()) + " computed, " + std::to_string(whole.size()) + " written");
  require(form->sizeAsSent() == whole.size() + (whole.ends_with("\r\n") ? 0 : 2),
          "sizeAsSent() is not the bytes written and the line end DATA adds");
  checkStructure(whole, expected);

  // Stopped by the sink after any piece: nothing is written after the failure.
  const std::size_t stopAt = input.byte();
  std::size_t pieces = 0;
  const Status stopped = form->writeTo([&](std::string_view) {
    return pieces++ == stopAt ? Status(postwick::makeError("sink full")) : Status{};
  });
  require(stopped ? pieces <= stopAt : stopped.error().message == "sink full" && pieces == stopAt + 1,
          "writing went on after the sink failed");
  return 0;
}
