/*
 * Builds a table from file extension to media type and answers lookups from it. Built-in rows go
 * in first, then lines from system files, each file read whole into a string before it is cut into
 * lines and fields. A media type taken from a file reaches the table only through storedMediaType,
 * which checks it with MediaTypeReader and may add a charset. Glob entries go in through addFirst
 * and so leave built-in rows standing, while mime.types entries go in through addReplacing and
 * override them.
 */
#include "media_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "text.h"

namespace postwick {
namespace {

struct BuiltInRow {
  std::string_view extension;
  std::string_view mediaType;
};

// These rows bypass storedMediaType, so a text type has to carry its charset here.
constexpr BuiltInRow kBuiltInRows[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// RFC 2045 token characters: printable ASCII but the tspecials.
bool isTokenChar(char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  // Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned (they
  // exceed '~').
  return c > ' ' && c <= '~' && kSpecials.find(c) == std::string_view::npos;
}

// Reads the media-type syntax of RFC 2045 section 5.1: type "/" subtype, then
// any number of ";" attribute "=" value, the value a token or a quoted string;
// blanks are allowed around ";" and "=".
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  // Whether the whole text is a media type; records a charset parameter.
  bool read() {
    // The operands run left to right and each moves pos_, so their order is the grammar: "text"
    // alone stops at the missing slash, "text/" at the empty subtype.
    if (token().empty() || !accept('/') || token().empty()) return false;
    skipBlanks();
    while (pos_ < text_.size()) {
      if (!accept(';')) return false;
      skipBlanks();
      const std::string_view attribute = token();
      // Also refuses a trailing ";", as in "text/html;", since an attribute must follow it.
      if (attribute.empty()) return false;
      skipBlanks();
      if (!accept('=')) return false;
      skipBlanks();
      // An empty value passes only when quoted: a="" is accepted, a= is not.
      if (!(pos_ < text_.size() && text_[pos_] == '"' ? quotedString() : !token().empty())) return false;
      if (text::equalsIgnoringAsciiCase(attribute, "charset")) hasCharset_ = true;
      skipBlanks();
    }
    return true;
  }

  bool hasCharset() const { return hasCharset_; }

 private:
  std::string_view token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isTokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool quotedString() {
    // Steps over the opening quote, which read() has already seen.
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\r' || c == '\n') return false;
      // The byte after a backslash is skipped unread, so \" does not end the string; a backslash
      // as the last byte leaves it unclosed.
      if (c == '\\') {
        if (pos_ == text_.size()) return false;
        ++pos_;
      }
    }
    return false;
  }

  bool accept(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool hasCharset_ = false;
};

// The form in which a media type from a file is stored, or nothing when it
// does not parse. Text types without a charset are declared UTF-8.
std::optional<std::string> storedMediaType(std::string_view written) {
  MediaTypeReader reader(written);
  if (!reader.read()) return std::nullopt;
  // For example "text/x-C" becomes "text/x-c; charset=utf-8", while "text/plain; charset=us-ascii"
  // is kept as written.
  if (written.starts_with("text/") && !reader.hasCharset()) return text::asciiLower(written) + "; charset=utf-8";
  return std::string(written);
}

// The whole file, or nothing when it cannot be opened. After a read error only
// the complete lines read so far are kept.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const std::size_t lastLineEnd = content.rfind('\n');
      // With "a\nb\nc" read so far, the last LF is at 3 and four bytes stay, "a\nb\n". With no LF
      // the content becomes empty, yet the file still counts as opened for the caller.
      content.resize(lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1);
      break;
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return content;
}

// Calls `useLine` for each line of `content`, without its LF or CR LF.
template <typename UseLine>
void forEachLine(std::string_view content, UseLine useLine) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without LF runs to the end of the content; start then passes the size and the
    // loop ends. Content that ends in LF yields no extra empty line.
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    useLine(line);
    start = end + 1;
  }
}

// Returns at least one field, an empty one for an empty line. The fields are views into the line's
// text and must not outlive it.
std::vector<std::string_view> splitAtColons(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

// A globs2 line is weight:media-type:glob[:flags]; only "*.ext" globs
// without further wildcards name an extension.
void addGlobLines(std::string_view content, MediaTypeTable& table) {
  forEachLine(content, [&](std::string_view line) {
    const std::vector<std::string_view> fields = splitAtColons(line);
    // The weight only has to be present: its value is not used, and the order of lines decides
    // between entries.
    if (fields.size() < 3 || fields[0].empty() || fields[0].starts_with('#')) return;
    const std::string_view glob = fields[2];
    if (glob.size() < 3 || !glob.starts_with("*.")) return;
    // Drops only the star, because table keys keep their dot: "*.tar.gz" gives ".tar.gz".
    const std::string_view extension = glob.substr(1);
    if (extension.find_first_of("?*[") != std::string_view::npos) return;
    if (const auto mediaType = storedMediaType(fields[1])) table.addFirst(extension, *mediaType);
  });
}

// A mime.types line is a media type followed by extensions without their dot,
// up to a field that starts a comment.
void addMimeTypesLines(std::string_view content, MediaTypeTable& table) {
  forEachLine(content, [&](std::string_view line) {
    const std::vector<std::string> fields = text::splitAtSpace(line);
    if (fields.size() < 2 || fields[0].starts_with('#')) return;
    const auto mediaType = storedMediaType(fields[0]);
    if (!mediaType) return;
    for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
      table.addReplacing("." + fields[i], *mediaType);
    }
  });
}

}  // namespace

// The order matters in both lists: the first glob file that opens is the only one used, whereas
// among mime.types files a later one overrides an earlier one.
MediaTypeSources systemMediaTypeSources() {
  return MediaTypeSources{
      {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"},
  };
}

const std::string* MediaTypeTable::find(const std::string& key) const {
  if (const auto it = exact_.find(key); it != exact_.end()) return &it->second;
  if (const auto it = aliases_.find(key); it != aliases_.end()) return &it->second;
  return nullptr;
}

std::string MediaTypeTable::lookup(std::string_view extension) const {
  const std::string key(extension);
  // Both spellings go through exact entries and then aliases. With only the built-in rows, ".PDF"
  // misses at first and is found as ".pdf".
  if (const std::string* found = find(key)) return *found;
  if (const std::string* found = find(text::asciiLower(key))) return *found;
  return {};
}

void MediaTypeTable::addFirst(std::string_view extension, std::string_view mediaType) {
  std::string key(extension);
  // Only exact_ is checked, so an alias left by another spelling does not keep this entry out.
  if (exact_.contains(key)) return;
  std::string lower = text::asciiLower(key);
  exact_.emplace(std::move(key), mediaType);
  // Compares with the parameter because key has been moved from. As in exact_, the first alias
  // stays.
  if (lower != extension) aliases_.try_emplace(std::move(lower), mediaType);
}

void MediaTypeTable::addReplacing(std::string_view extension, std::string_view mediaType) {
  std::string key(extension);
  std::string lower = text::asciiLower(key);
  exact_.insert_or_assign(std::move(key), std::string(mediaType));
  // The alias leaves exact_ alone: an entry for ".PDF" does not change what an existing ".pdf"
  // entry answers.
  if (lower != extension) aliases_.insert_or_assign(std::move(lower), std::string(mediaType));
}

MediaTypeTable buildMediaTypeTable(const MediaTypeSources& sources) {
  MediaTypeTable table;
  for (const auto& row : kBuiltInRows) table.addFirst(row.extension, row.mediaType);
  for (const auto& path : sources.globFiles) {
    if (const auto content = readFile(path)) {
      addGlobLines(*content, table);
      // Opening the file is enough to stop here, even if none of its lines gave an entry.
      return table;
    }
  }
  for (const auto& path : sources.mimeTypesFiles) {
    if (const auto content = readFile(path)) addMimeTypesLines(*content, table);
  }
  return table;
}

std::string mediaTypeForExtension(std::string_view extension) {
  // Initialization of a local static runs once, even with concurrent first calls. Later changes to
  // the system's files are not seen by this process.
  static const MediaTypeTable table = buildMediaTypeTable(systemMediaTypeSources());
  return table.lookup(extension);
}

}  // namespace postwick
