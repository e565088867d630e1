// The INI syntax of postwick.ini as a pure, incremental parser: bytes go in,
// a document of sections, keys and stored values comes out, or the first syntax
// error with the exact text users see. Reading a key resolves its "%(name)s"
// references. Nothing here touches the file system. Any value may be or build
// the password, so values and the lines they come from are SecretStrings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "result.h"
#include "secret.h"

namespace postwick::ini {

// Holds the key lines that stand before the first section header.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

// At most this many replacements are made while resolving one value, so keys
// that refer to each other in a circle end.
inline constexpr int kMaxReplacements = 99;
// A replacement that would make the value longer than this is not made, so a
// value that refers to itself twice cannot double its way through memory.
inline constexpr std::size_t kMaxResolvedSize = std::size_t{1} << 20;

// Lookups by string_view without building a std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
template <typename Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

using Section = NameMap<SecretString>;

// Sections by name, keys by name; names compare byte for byte. DEFAULT always
// exists.
class Document {
 public:
  Document();

  const Section* findSection(std::string_view section) const;
  const SecretString* find(std::string_view section, std::string_view key) const;
  // Creates the section if needed; an existing key takes the new value.
  void set(std::string_view section, std::string key, SecretString value);
  Section& addSection(std::string_view section);

  // The stored value of `key` in `section` with its references resolved
  // against `section` and then DEFAULT. A missing key (or section) reads as the
  // empty text and from then on counts as present with that text.
  SecretString read(std::string_view section, std::string_view key);

  const NameMap<Section>& sections() const { return sections_; }
  bool operator==(const Document&) const = default;

 private:
  NameMap<Section> sections_;
};

// Resolves the "%(name)s" references in `value`, which is being read as `key`
// of `section`: a name is looked up in `section` (unless it is `key` itself),
// then in DEFAULT; the first name found in neither stops the resolution, and so
// do the caps above.
SecretString resolveReferences(const Document& document, std::string_view section, std::string_view key,
                               SecretString value);

// Reads the file a piece at a time. Lines are read as soon as their line end
// arrives, so the first error is known without the rest of the file; a line
// may be longer than any piece.
class Parser {
 public:
  // Returns the first syntax error; after an error the parser keeps it and
  // ignores further input.
  Status feed(std::string_view bytes);
  // The end of the file: reads the last line, which needs no line end.
  Result<Document> finish();

 private:
  enum class Mode { kLines, kQuotedValue, kContinuedValue };

  Status fail(std::string message);
  Status readLine(std::string_view line);
  Status readSectionHeader(std::string_view line);
  Status readKeyLine(std::string_view line);
  void readValue(std::string key, std::string_view valueText);
  void continueQuotedValue(std::string_view line);
  void continueValue(std::string_view line);
  void storePending();
  std::string unclosedQuoteMessage(std::string_view lastLine) const;

  Document document_;
  std::string section_{kDefaultSection};
  int dashKeys_ = 0;
  std::size_t lineNumber_ = 0;  // of the line being read, from 1
  SecretString partialLine_;
  bool atFileStart_ = true;
  bool failed_ = false;
  Error error_;

  // The value being taken in over several lines.
  Mode mode_ = Mode::kLines;
  std::string pendingKey_;
  SecretString pendingValue_;
  std::string_view quoteMark_;
  SecretString quoteFirstLine_;
};

// The whole file at once.
Result<Document> parse(std::string_view text);

}  // namespace postwick::ini
