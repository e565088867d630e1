#include "message.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <utility>

#include "address.h"
#include "base64.h"
#include "file_descriptor.h"
#include "media_types.h"
#include "mime.h"
#include "text.h"

namespace postwick {
namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kHostFallback[] = "localhost.localdomain";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::size_t kBoundaryBytes = 30;
// Input bytes per base64 piece of content held in memory: whole 57-byte
// lines, so the pieces join seamlessly, about 78 KiB of output each. A file
// read while it is sent goes in pieces of its read block.
constexpr std::size_t kBase64ChunkBytes = 57 * 1024;
static_assert(AttachmentFile::kBlockBytes % kBase64LineBytes == 0);
constexpr std::string_view kFileShrank = "the file became shorter while it was sent";

bool isFieldNameByte(unsigned char c) { return c >= '!' && c <= '~' && c != ':'; }
bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void appendPercentEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// RFC 2231 attribute-char: printable ASCII except "*", "'", "%" and the
// RFC 2045 tspecials.
bool isAttributeChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The attachment's Content-Disposition value. A quoted name gets a backslash
// before '"' and '\'; a name holding a control byte could not be written
// safely as a quoted string (CR LF would start a new header line), so it goes
// in the RFC 2231 extended form instead.
std::string contentDisposition(std::string_view fileName) {
  bool hasControl = false;
  for (unsigned char c : fileName) hasControl = hasControl || isControlByte(c);
  // Two pieces: as one, GCC 12 writes the text as two overlapping immediates,
  // the second beginning "ment;", which lintian takes for a misspelt word.
  std::string value = "attachment;";
  value += "\r\n ";
  if (hasControl) {
    value += "filename*=utf-8''";
    for (unsigned char c : fileName) {
      if (isAttributeChar(c)) {
        value.push_back(static_cast<char>(c));
      } else {
        appendPercentEscape(value, c);
      }
    }
    return value;
  }
  value += "filename=\"";
  for (char c : fileName) {
    if (c == '"' || c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  value.push_back('"');
  return value;
}

std::string contentId(std::string_view fileName) {
  std::string value = "<";
  for (unsigned char c : fileName) {
    if (isControlByte(c)) {
      appendPercentEscape(value, c);
    } else {
      value.push_back(static_cast<char>(c));
    }
  }
  value.push_back('>');
  return value;
}

void fillPartHeaders(MailAttachment& attachment) {
  HeaderTable& headers = attachment.PartHeaders;
  headers.set("Content-Type", attachment.ContentType.empty() ? "application/octet-stream" : attachment.ContentType);
  if (!headers.has("Content-Disposition")) headers.set("Content-Disposition", contentDisposition(attachment.FileName));
  if (!headers.has("Content-Id")) headers.set("Content-Id", contentId(attachment.FileName));
  if (!headers.has("Content-Transfer-Encoding")) headers.set("Content-Transfer-Encoding", "base64");
}

// Part header lines go out sorted (the table's order) and unencoded.
void appendPartHeaderLines(const HeaderTable& headers, std::string& out) {
  for (const auto& [name, values] : headers.entries()) {
    for (const std::string& value : values) out.append(name).append(": ").append(value).append(kCrLf);
  }
}

// RFC 5322 section 2.1.1: a line holds at most 998 characters and should
// hold at most 78, CR LF not counted.
constexpr std::size_t kMaxLineLength = 998;
constexpr std::size_t kFoldedLineLength = 78;

// A piece of a field body as folding sees it: the blanks before it, where a
// fold may go (never before the first piece), and text that no fold divides.
struct FoldPiece {
  std::string blanks;
  std::string text;
};

// "NAME: " and the pieces, with a CR LF before the blanks of each piece that
// would take its line past 78 characters. Unfolding (removing each CR LF)
// gives back the pieces joined.
void appendFolded(std::string_view name, const std::vector<FoldPiece>& pieces, std::string& out) {
  out.append(name).append(": ");
  std::size_t line = name.size() + 2;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t width = pieces[i].blanks.size() + pieces[i].text.size();
    if (i > 0 && line + width > kFoldedLineLength) {
      out += kCrLf;
      line = 0;
    }
    out.append(pieces[i].blanks).append(pieces[i].text);
    line += width;
  }
  out += kCrLf;
}

// Encoded words covering `value`, one piece each, the first after `blanks`
// and with at most `firstWordText` characters of encoded text.
void appendEncodedPieces(std::string blanks, std::string_view value, std::size_t firstWordText,
                         std::vector<FoldPiece>& pieces) {
  const std::string words = encodeHeaderWords("UTF-8", value, firstWordText);
  for (std::size_t start = 0; start <= words.size();) {
    const std::size_t end = std::min(words.find(' ', start), words.size());
    pieces.push_back({std::move(blanks), words.substr(start, end - start)});
    blanks = " ";
    start = end + 1;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A subject too long for one line, in pieces: its encoded words; or, for a
// subject of plain text, its words with the blanks before them, where a run
// of words each too long for a line of its own goes as encoded words. The
// blanks inside the run, and all but one before it, are encoded with it: the
// blanks between two encoded words are no part of the text. The first
// word's line holds the field name.
std::vector<FoldPiece> subjectPieces(std::string_view name, std::string_view subject, bool plain) {
  const std::size_t nameWidth = name.size() + 2;
  const std::size_t firstWordText = std::min(
      kEncodedWordText, kFoldedLineLength - std::min(kFoldedLineLength - kEncodedWordFrame, nameWidth) - kEncodedWordFrame);
  std::vector<FoldPiece> pieces;
  if (!plain) {
    appendEncodedPieces("", subject, firstWordText, pieces);
    return pieces;
  }
  // Words with the blanks before them; blanks after the last word stay with it.
  std::vector<FoldPiece> words;
  for (std::size_t at = 0; at < subject.size();) {
    std::size_t wordStart = at;
    while (wordStart < subject.size() && isBlank(subject[wordStart])) ++wordStart;
    std::size_t wordEnd = wordStart;
    while (wordEnd < subject.size() && !isBlank(subject[wordEnd])) ++wordEnd;
    if (wordStart == subject.size() && !words.empty()) {
      words.back().text.append(subject.substr(at));
      break;
    }
    words.push_back({std::string(subject.substr(at, wordStart - at)),
                     std::string(subject.substr(wordStart, wordEnd - wordStart))});
    at = wordEnd;
  }
  const auto tooLong = [&](std::size_t i) {
    return (i == 0 ? nameWidth : 0) + words[i].blanks.size() + words[i].text.size() > kMaxLineLength;
  };
  for (std::size_t i = 0; i < words.size();) {
    if (!tooLong(i)) {
      pieces.push_back(std::move(words[i++]));
      continue;
    }
    const std::size_t separator = i == 0 ? 0 : 1;
    std::string run = words[i].blanks.substr(separator) + words[i].text;
    const std::size_t budget = i == 0 ? firstWordText : kEncodedWordText;
    std::string blanks = words[i].blanks.substr(0, separator);
    for (++i; i < words.size() && tooLong(i); ++i) run.append(words[i].blanks).append(words[i].text);
    appendEncodedPieces(std::move(blanks), run, budget, pieces);
  }
  return pieces;
}

// One top-level field. A field whose line would be longer than 998
// characters is folded: From and To after the commas between addresses,
// Subject at the blanks between its words or encoded words. Every other
// field is written on one line, as it always was.
void appendTopLevelField(const std::string& name, const std::string& value, std::string& out) {
  const std::size_t nameWidth = name.size() + 2;
  if (name == "From" || name == "To") {
    if (const std::string list = formatAddressList(value); nameWidth + list.size() <= kMaxLineLength) {
      out.append(name).append(": ").append(list).append(kCrLf);
      return;
    }
    const std::vector<std::string> addresses = formatAddressPieces(value);
    std::vector<FoldPiece> pieces;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      pieces.push_back({i == 0 ? "" : " ", addresses[i] + (i + 1 < addresses.size() ? "," : "")});
    }
    appendFolded(name, pieces, out);
    return;
  }
  const std::string encoded = name == "Content-Type" ? value : encodeHeaderValue("UTF-8", value);
  if (name != "Subject" || nameWidth + encoded.size() <= kMaxLineLength) {
    out.append(name).append(": ").append(encoded).append(kCrLf);
    return;
  }
  appendFolded(name, subjectPieces(name, value, encoded == value), out);
}

void appendTopLevelLines(const std::string& name, const std::vector<std::string>& values, std::string& out) {
  for (const std::string& value : values) appendTopLevelField(name, value, out);
}

std::string joinRecipients(const std::vector<std::string>& recipients) {
  std::string joined;
  for (const std::string& recipient : recipients) {
    if (!joined.empty()) joined += ", ";
    joined += recipient;
  }
  return joined;
}

Error systemError(std::string_view operation, std::string_view path, int errnum) {
  return makeError(text::fileErrorText(operation, path, errnum));
}

// A large attachment buffer is filled once, front to back: backing it with
// huge pages, where the kernel allows them on request, saves a page fault per
// 4 KiB. Only advice; nothing depends on it.
void adviseHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  if (size < 4 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Throws std::bad_alloc when the content cannot be held in memory: at once for
// a regular file, whose size is reserved up front, or when a growing read
// (a device, a pipe, a file that grows) next needs more room than there is.
Result<std::string> readWholeFile(int fd, const std::string& path) {
  // Room for a regular file's whole size plus one byte, so that the read that
  // meets the end needs no second allocation; doubled when a file grows.
  std::size_t room = 65536;
  std::string content;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    if (static_cast<std::uintmax_t>(status.st_size) >= content.max_size()) throw std::bad_alloc();
    room = static_cast<std::size_t>(status.st_size) + 1;
  }
  content.reserve(room);
  adviseHugePages(content.data(), room);
  content.resize(room);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > content.max_size() / 2) throw std::bad_alloc();
      content.resize(2 * content.size());
    }
    const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

// File systems whose regular files tell no true size: procfs (0 for most,
// terabytes for kcore), sysfs (4096 for a few bytes) and the other kernel
// interfaces that show themselves as files. Their content is read to its end.
bool sizeIsTrue(int fd) {
  struct statfs fileSystem;
  if (::fstatfs(fd, &fileSystem) != 0) return false;
  constexpr unsigned long kConfigfsMagic = 0x62656570;  // not in the user-space headers
  constexpr unsigned long kFusectlMagic = 0x65735543;
  switch (static_cast<unsigned long>(fileSystem.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case kConfigfsMagic:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case BINFMTFS_MAGIC:
    case kFusectlMagic:
    case NSFS_MAGIC:
      return false;
    default:
      return true;
  }
}

// Reads up to out.size() bytes at `offset`; fewer only where the file ends.
// Fails with the system's text alone.
Result<std::size_t> readFullyAt(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError(text::systemErrorText(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

using SharedFile = std::shared_ptr<const AttachmentFile>;

// A file worth reading while it is sent: regular, larger than one block, and
// on a file system whose sizes are true. Its first block is read now; a file
// that turns out shorter than its size is read whole after all. Null when the
// file is to be read whole.
Result<SharedFile> openStreamed(FileDescriptor& file, const std::string& path) {
  struct stat status;
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return SharedFile();
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (status.st_size <= 0 || size <= AttachmentFile::kBlockBytes || !sizeIsTrue(file.get())) return SharedFile();
  std::string first(AttachmentFile::kBlockBytes, '\0');
  Result<std::size_t> got = readFullyAt(file.get(), 0, first);
  if (!got) return makeError("read " + path + ": " + got.error().message);
  if (*got < first.size()) return SharedFile();
  return SharedFile(std::make_shared<const AttachmentFile>(path, std::move(file), size, std::move(first)));
}

// Everything after the last "/", trailing slashes disregarded.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// From the last "." to the end, unless a "/" comes after it.
std::string_view extensionOf(std::string_view path) {
  const std::size_t mark = path.find_last_of("./");
  if (mark == std::string_view::npos || path[mark] == '/') return {};
  return path.substr(mark);
}

Status systemRandomBytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return makeError("getrandom: " + text::systemErrorText(errno));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

std::string systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Uniform in [0, 2^63 - 1): 63 random bits, drawing again on the one excluded
// value.
Result<std::uint64_t> randomBelowInt63Max(const MessageEnvironment& environment) {
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 63) - 1;
  for (;;) {
    unsigned char bytes[8];
    if (Status drawn = environment.randomBytes(bytes); !drawn) return Error(drawn.error());
    std::uint64_t value = 0;
    for (unsigned char byte : bytes) value = (value << 8) | byte;
    value &= kLimit;
    if (value != kLimit) return value;
  }
}

}  // namespace

std::string HeaderTable::canonicalName(std::string_view name) {
  for (unsigned char c : name) {
    if (!isFieldNameByte(c)) return std::string(name);
  }
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? asciiUpper(c) : text::asciiLower(c);
    upper = c == '-';
  }
  return canonical;
}

void HeaderTable::set(std::string_view name, std::string value) {
  entries_[canonicalName(name)] = {std::move(value)};
}

bool HeaderTable::has(std::string_view name) const { return entries_.count(canonicalName(name)) != 0; }

std::string_view HeaderTable::get(std::string_view name) const {
  const auto entry = entries_.find(canonicalName(name));
  if (entry == entries_.end() || entry->second.empty()) return {};
  return entry->second.front();
}

Status AttachmentFile::readAt(std::uint64_t offset, std::span<char> out) const {
  Result<std::size_t> got = readFullyAt(file_.get(), offset, out);
  if (got && *got == out.size()) return {};
  return makeError("read " + path_ + ": " + (got ? std::string(kFileShrank) : got.error().message));
}

MailMessage createEmail(std::string_view from, const std::vector<std::string>& recipients,
                        std::string_view subject, std::string_view text, std::string_view attachmentPath) {
  MailMessage message;
  message.FromAddress = std::string(from);
  message.Recipients = recipients;
  message.Subject = std::string(subject);
  message.TextBody = std::string(text);
  if (!attachmentPath.empty()) {
    // A file that cannot be attached is left out without a word.
    (void)loadAttachment(message, std::string(attachmentPath));
  }
  return message;
}

Result<MailAttachment*> loadAttachment(MailMessage& message, const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return systemError("open", path, errno);

  // An attachment that cannot be held in memory cannot be read: the same
  // failure for the caller, and the message stays unchanged.
  try {
    MailAttachment attachment;
    attachment.ContentType = mediaTypeForExtension(extensionOf(path));
    attachment.FileName = lastPathElement(path);
    Result<SharedFile> streamed = openStreamed(file, path);
    if (!streamed) return std::move(streamed).takeError();
    if (*streamed) {
      attachment.File = std::move(streamed).value();
    } else {
      Result<std::string> content = readWholeFile(file.get(), path);
      if (!content) return std::move(content).takeError();
      attachment.Content = std::move(content).value();
    }

    message.Attachments.push_back(std::move(attachment));
    return &message.Attachments.back();
  } catch (const std::bad_alloc&) {
    return makeError(std::string(kOutOfMemory));
  }
}

const MessageEnvironment& systemEnvironment() {
  static const MessageEnvironment environment{
      [] { return std::chrono::system_clock::now(); },
      [] { return static_cast<long>(::getpid()); },
      systemHostName,
      systemRandomBytes,
  };
  return environment;
}

Result<std::string> newMessageId(const MessageEnvironment& environment) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(environment.now().time_since_epoch()).count();
  Result<std::uint64_t> random = randomBelowInt63Max(environment);
  if (!random) return std::move(random).takeError();
  std::string host = environment.hostName();
  if (host.empty()) host = kHostFallback;
  std::string id = "<";
  id.append(std::to_string(nanoseconds)).append(".").append(std::to_string(environment.processId()));
  id.append(".").append(std::to_string(*random)).append("@").append(host).append(">");
  return id;
}

Result<std::string> newBoundary(const MessageEnvironment& environment) {
  unsigned char bytes[kBoundaryBytes];
  if (Status drawn = environment.randomBytes(bytes); !drawn) return std::move(drawn).takeError();
  std::string boundary;
  boundary.reserve(2 * kBoundaryBytes);
  for (unsigned char byte : bytes) {
    boundary.push_back(kLowerHex[byte >> 4]);
    boundary.push_back(kLowerHex[byte & 0xF]);
  }
  return boundary;
}

std::string formatMessageDate(std::chrono::system_clock::time_point time) {
  static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  const long offsetMinutes = (offset < 0 ? -offset : offset) / 60;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kWeekdays[local.tm_wday],
                local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return buffer;
}

Result<WireForm> WireForm::prepare(MailMessage& message, const MessageEnvironment& environment) {
  Result<std::string> messageId = newMessageId(environment);
  if (!messageId) return std::move(messageId).takeError();
  const bool multipart = !message.Attachments.empty();
  std::string boundary;
  if (multipart) {
    Result<std::string> drawn = newBoundary(environment);
    if (!drawn) return std::move(drawn).takeError();
    boundary = std::move(drawn).value();
  }

  HeaderTable headers = message.ExtraHeaders;
  headers.set("From", message.FromAddress);
  if (!message.Recipients.empty()) headers.set("To", joinRecipients(message.Recipients));
  if (!message.Subject.empty()) headers.set("Subject", message.Subject);
  headers.set("Message-Id", std::move(messageId).value());
  headers.set("Date", formatMessageDate(environment.now()));
  headers.set("Mime-Version", "1.0");
  if (multipart) {
    headers.set("Content-Type", "multipart/mixed;\r\n boundary=" + boundary);
  } else {
    headers.set("Content-Type", "text/plain; charset=UTF-8");
    headers.set("Content-Transfer-Encoding", "quoted-printable");
  }

  WireForm form;
  // The generated headers in their customary order, then any others by name.
  static constexpr const char* kOrder[] = {"From",         "To",           "Subject",
                                           "Message-Id",   "Date",         "Mime-Version",
                                           "Content-Type", "Content-Transfer-Encoding"};
  for (const char* name : kOrder) {
    const auto entry = headers.entries().find(name);
    if (entry != headers.entries().end()) appendTopLevelLines(entry->first, entry->second, form.headerBlock_);
  }
  for (const auto& [name, values] : headers.entries()) {
    bool ordered = false;
    for (const char* known : kOrder) ordered = ordered || name == known;
    if (!ordered) appendTopLevelLines(name, values, form.headerBlock_);
  }
  form.headerBlock_ += kCrLf;

  if (!multipart) {
    appendQuotedPrintable(message.TextBody, form.textPart_);
    return form;
  }

  // Every delimiter but the first owns the CR LF in front of it (RFC 2046).
  const std::string delimiter = "\r\n--" + boundary + "\r\n";
  bool first = true;
  const auto appendDelimiter = [&](std::string& out) {
    out += first ? std::string_view(delimiter).substr(2) : std::string_view(delimiter);
    first = false;
  };
  if (!message.TextBody.empty()) {
    appendDelimiter(form.textPart_);
    form.textPart_ += "Content-Transfer-Encoding: quoted-printable\r\n"
                      "Content-Type: text/plain; charset=UTF-8\r\n"
                      "\r\n";
    appendQuotedPrintable(message.TextBody, form.textPart_);
  }
  for (MailAttachment& attachment : message.Attachments) {
    fillPartHeaders(attachment);
    Part part;
    appendDelimiter(part.head);
    appendPartHeaderLines(attachment.PartHeaders, part.head);
    part.head += kCrLf;
    part.content = attachment.Content;
    part.file = attachment.File.get();
    form.attachmentParts_.push_back(std::move(part));
  }
  form.closingDelimiter_ = "\r\n--" + boundary + "--\r\n";
  return form;
}

std::uint64_t WireForm::size() const {
  std::uint64_t total = headerBlock_.size() + textPart_.size() + closingDelimiter_.size();
  for (const Part& part : attachmentParts_) {
    const std::uint64_t content = part.file != nullptr ? part.file->size() : part.content.size();
    total += part.head.size() + base64LinesLength(content);
  }
  return total;
}

std::uint64_t WireForm::sizeAsSent() const {
  // Only the single-part shape can end without a line end: in its text, or
  // in the header block's empty line when there is no text.
  const std::string_view last = !closingDelimiter_.empty() ? std::string_view(closingDelimiter_)
                                : !textPart_.empty()       ? std::string_view(textPart_)
                                                           : std::string_view(headerBlock_);
  return size() + (last.ends_with(kCrLf) ? 0 : 2);
}

Status WireForm::writeTo(const ByteSink& sink, const ByteSink& lineSink) const {
  const auto write = [&](std::string_view piece) -> Status {
    if (piece.empty()) return {};
    return sink(piece);
  };
  const ByteSink& writeLines = lineSink ? lineSink : sink;
  if (Status done = write(headerBlock_); !done) return done;
  if (Status done = write(textPart_); !done) return done;
  std::string lines;
  std::string block;
  for (const Part& part : attachmentParts_) {
    if (Status done = write(part.head); !done) return done;
    // One piece encoded and handed over at a time: from memory, or from a
    // file, its first block as read at opening and the rest read now, never
    // past the size taken then.
    const AttachmentFile* file = part.file;
    const std::uint64_t size = file != nullptr ? file->size() : part.content.size();
    const std::size_t pieceBytes = file != nullptr ? AttachmentFile::kBlockBytes : kBase64ChunkBytes;
    for (std::uint64_t offset = 0; offset < size;) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, size - offset));
      std::string_view input;
      if (file == nullptr) {
        input = part.content.substr(static_cast<std::size_t>(offset), take);
      } else if (offset == 0) {
        input = file->firstBlock();
      } else {
        block.resize(take);
        if (Status read = file->readAt(offset, block); !read) return read;
        input = block;
      }
      lines.resize(base64LinesLength(input.size()));
      writeBase64Lines(input, lines.data());
      if (Status done = writeLines(lines); !done) return done;
      offset += input.size();
    }
  }
  return write(closingDelimiter_);
}

Result<std::string> renderMessage(MailMessage& message) { return renderMessage(message, systemEnvironment()); }

Result<std::string> renderMessage(MailMessage& message, const MessageEnvironment& environment) {
  Result<WireForm> form = WireForm::prepare(message, environment);
  if (!form) return std::move(form).takeError();
  std::string bytes;
  bytes.reserve(form->size());
  // Appending to a string cannot fail.
  (void)form->writeTo([&bytes](std::string_view piece) {
    bytes.append(piece);
    return Status{};
  });
  return bytes;
}

}  // namespace postwick
