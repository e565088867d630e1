// File extension to media type: a built-in table, then the system's shared
// MIME-info globs2 file or, failing that, its mime.types files. The global
// table is built once, at the first lookup; the builder takes its file lists as
// an argument so that other files can stand in for the system's.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace postwick {

// The files a table is built from, in the order they are tried.
struct MediaTypeSources {
  // Only the first of these that can be opened is read.
  std::vector<std::string> globFiles;
  // Read, each that can be opened, only when no glob file could be opened.
  std::vector<std::string> mimeTypesFiles;
};

// "/usr/local/share/mime/globs2", "/usr/share/mime/globs2"; then
// "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
// "/etc/httpd/conf/mime.types".
MediaTypeSources systemMediaTypeSources();

class MediaTypeTable {
 public:
  // `extension` includes its leading dot (".pdf"). The extension as given is
  // tried first, then its lower-case form; the empty text when neither is held.
  std::string lookup(std::string_view extension) const;

  // A row of the built-in table or a globs2 line: kept unless the extension
  // is already held exactly (earlier entries win).
  void addFirst(std::string_view extension, std::string_view mediaType);
  // A mime.types entry: replaces what the extension held (later entries win).
  void addReplacing(std::string_view extension, std::string_view mediaType);

 private:
  // An entry is held under its extension as written and, when that differs,
  // as an alias under the lower-case form. An alias never hides or blocks an
  // entry written with that exact extension: the files of some systems list
  // ".C" (C++) before ".c" (C), and ".c" must still mean C.
  const std::string* find(const std::string& key) const;

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> aliases_;
};

// The built-in rows, then the files of `sources`. A file that cannot be opened
// is skipped, as is every line not of the expected form and every entry whose
// media type does not parse; a file that cannot be read to its end is used up
// to its last complete line.
MediaTypeTable buildMediaTypeTable(const MediaTypeSources& sources);

// The lookup in the system's table, built at the first call.
std::string mediaTypeForExtension(std::string_view extension);

}  // namespace postwick
