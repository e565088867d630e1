#include "ini.h"

#include <algorithm>
#include <optional>
#include <vector>
#include <utility>

#include "text.h"

namespace postwick::ini {
namespace {

constexpr std::string_view kTripleQuote = R"(""")";
constexpr std::string_view kBackquote = "`";
// The key whose value is a secret: error texts never show it.
constexpr std::string_view kSecretKey = "MAIL_KEY";

std::string_view skipByteOrderMark(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return line.substr(3);
  if (line.starts_with("\xFE\xFF") || line.starts_with("\xFF\xFE")) return line.substr(2);
  return line;
}

// The first "=" or ":" from `from` on; the library's find_first_of searches the
// set anew for every byte.
std::size_t findDelimiter(std::string_view line, std::size_t from = 0) {
  for (std::size_t at = from; at < line.size(); ++at) {
    if (line[at] == '=' || line[at] == ':') return at;
  }
  return std::string_view::npos;
}

std::size_t findCommentStart(std::string_view value) {
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] == '#' || value[at] == ';') return at;
  }
  return std::string_view::npos;
}

std::string_view lineEnd(std::string_view line) { return line.ends_with('\n') ? "\n" : ""; }

// For `line` from its first non-white-space character on: when it plainly
// sets the secret key, only its beginning, so a mistyped password line does
// not reach the log.
std::optional<std::string> maskedSecretLine(std::string_view line) {
  std::string_view opening;
  if (line.starts_with(kTripleQuote)) {
    opening = kTripleQuote;
  } else if (line.starts_with('"') || line.starts_with('`')) {
    opening = line.substr(0, 1);
  }
  if (!line.substr(opening.size()).starts_with(kSecretKey)) return std::nullopt;
  std::string shown(opening);
  shown.append(kSecretKey).append(" ***").append(lineEnd(line));
  return shown;
}

// Of `line` (from its first non-white-space character on), when more than
// one word stands on it, only the first word and " ***", with the line end.
// A line that fails to load may be a password typed without its key or its
// delimiter ("Mail_Key hunter2", "PASSWORD hunter2"), and no message may
// show the password.
std::string firstWordOnly(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    const text::DecodedChar c = text::decodeUtf8(line, at);
    if (c.valid && text::isUnicodeSpace(c.codePoint)) {
      if (text::trimSpace(line.substr(at)).empty()) break;
      return std::string(line.substr(0, at)) + " ***" + std::string(lineEnd(line));
    }
    at += c.length;
  }
  return std::string(line);
}

// `line` from its first non-white-space character through its line end, as a
// message shows it: the secret masked, any other line cut to its first word.
std::string shownLine(std::string_view line) { return maskedSecretLine(line).value_or(firstWordOnly(line)); }

// How the message of a line without a delimiter names `line`, the
// `number`th of the file: a line of one word is often a password put on a
// line of its own, which no part of may be shown, and goes by its number;
// a longer one as shownLine shows it.
std::string lineWithoutDelimiter(std::string_view line, std::size_t number) {
  if (firstWordOnly(line) == line) return "line " + std::to_string(number);
  return shownLine(line);
}

struct Reference {
  std::size_t position;
  std::string_view whole;  // "%(name)s"
  std::string_view name;
};

// The leftmost "%(", one or more characters other than ")", and ")s".
std::optional<Reference> findReference(std::string_view text) {
  std::size_t start = text.find("%(");
  while (start != std::string_view::npos) {
    const std::size_t close = text.find(')', start + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > start + 2 && text.substr(close + 1).starts_with('s')) {
      return Reference{start, text.substr(start, close + 2 - start), text.substr(start + 2, close - start - 2)};
    }
    // Every start before `close` would run into the same ")".
    start = text.find("%(", close);
  }
  return std::nullopt;
}

// Calls `found` with the position of every occurrence of `part` in `text` at
// or after `from`, left to right, in time linear in both lengths (a plain find
// can take quadratic time on a long name that nearly repeats). References
// cannot overlap themselves, so occurrences never overlap.
template <typename Found>
void forEachOccurrence(std::string_view text, std::string_view part, std::size_t from, Found found) {
  std::vector<std::size_t> border(part.size(), 0);
  for (std::size_t i = 1, length = 0; i < part.size(); ++i) {
    while (length > 0 && part[i] != part[length]) length = border[length - 1];
    if (part[i] == part[length]) ++length;
    border[i] = length;
  }
  std::size_t matched = 0;
  for (std::size_t at = from; at < text.size(); ++at) {
    while (matched > 0 && text[at] != part[matched]) matched = border[matched - 1];
    if (text[at] == part[matched]) ++matched;
    if (matched == part.size()) {
      found(at + 1 - part.size());
      matched = 0;
    }
  }
}

}  // namespace

Document::Document() { addSection(kDefaultSection); }

const Section* Document::findSection(std::string_view section) const {
  const auto found = sections_.find(section);
  return found == sections_.end() ? nullptr : &found->second;
}

const SecretString* Document::find(std::string_view section, std::string_view key) const {
  const Section* keys = findSection(section);
  if (keys == nullptr) return nullptr;
  const auto found = keys->find(key);
  return found == keys->end() ? nullptr : &found->second;
}

Section& Document::addSection(std::string_view section) {
  auto found = sections_.find(section);
  if (found == sections_.end()) found = sections_.emplace(section, Section{}).first;
  return found->second;
}

void Document::set(std::string_view section, std::string key, SecretString value) {
  // try_emplace leaves `value` alone when the key is there already.
  auto [entry, inserted] = addSection(section).try_emplace(std::move(key), std::move(value));
  if (!inserted) entry->second = std::move(value);
}

SecretString Document::read(std::string_view section, std::string_view key) {
  const SecretString* stored = find(section, key);
  if (stored == nullptr) {
    set(section, std::string(key), SecretString());
    return SecretString();
  }
  return resolveReferences(*this, section, key, *stored);
}

SecretString resolveReferences(const Document& document, std::string_view section, std::string_view key,
                               SecretString value) {
  for (int replacements = 0; replacements < kMaxReplacements; ++replacements) {
    const std::optional<Reference> reference = findReference(value.view());
    if (!reference) break;
    const SecretString* replacement = reference->name == key ? nullptr : document.find(section, reference->name);
    if (replacement == nullptr) replacement = document.find(kDefaultSection, reference->name);
    if (replacement == nullptr) break;

    std::size_t count = 0;
    forEachOccurrence(value.view(), reference->whole, reference->position, [&](std::size_t) { ++count; });
    // count * size() cannot overflow once it is known not to exceed the cap.
    if (!replacement->empty() && count > kMaxResolvedSize / replacement->size()) break;
    const std::size_t resultSize = value.size() - count * reference->whole.size() + count * replacement->size();
    if (resultSize > kMaxResolvedSize) break;

    SecretString replaced;
    char* out = replaced.extend(resultSize);
    std::size_t copied = 0;
    const auto copy = [&out](std::string_view part) { out = std::copy(part.begin(), part.end(), out); };
    forEachOccurrence(value.view(), reference->whole, reference->position, [&](std::size_t at) {
      copy(value.view().substr(copied, at - copied));
      copy(replacement->view());
      copied = at + reference->whole.size();
    });
    copy(value.view().substr(copied));
    value = std::move(replaced);
  }
  return value;
}

Status Parser::fail(std::string message) {
  failed_ = true;
  error_ = makeError(std::move(message));
  return error_;
}

Status Parser::feed(std::string_view bytes) {
  if (failed_) return error_;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partialLine_.append(bytes);
      break;
    }
    std::string_view line = bytes.substr(0, end + 1);
    bytes.remove_prefix(end + 1);
    Status status;
    if (partialLine_.empty()) {
      status = readLine(line);
    } else {
      partialLine_.append(line);
      status = readLine(partialLine_.view());
      partialLine_.clear();
    }
    if (!status) return status;
  }
  return {};
}

Result<Document> Parser::finish() {
  if (failed_) return error_;
  const SecretString lastLine = std::move(partialLine_);
  const bool lastLineContinuesQuote = mode_ == Mode::kQuotedValue;
  // An empty last line still ends a continued value; it reads like the end of
  // the file.
  if (!lastLine.empty() || mode_ != Mode::kLines) {
    if (Status status = readLine(lastLine.view()); !status) return std::move(status).takeError();
  }
  if (mode_ == Mode::kQuotedValue) {
    // The last line read is the empty text after a line end that ends the file.
    return fail(unclosedQuoteMessage(lastLineContinuesQuote ? lastLine.view() : "")).error();
  }
  if (mode_ == Mode::kContinuedValue) storePending();
  failed_ = true;  // the document is handed over once
  error_ = makeError("parser already finished");
  return std::move(document_);
}

Status Parser::readLine(std::string_view line) {
  ++lineNumber_;
  if (atFileStart_) {
    line = skipByteOrderMark(line);
    atFileStart_ = false;
  }
  switch (mode_) {
    case Mode::kQuotedValue:
      continueQuotedValue(line);
      return {};
    case Mode::kContinuedValue:
      continueValue(line);
      return {};
    case Mode::kLines:
      break;
  }
  line = text::trimLeftSpace(line);
  if (line.empty() || line.front() == '#' || line.front() == ';') return {};
  if (line.front() == '[') return readSectionHeader(line);
  return readKeyLine(line);
}

Status Parser::readSectionHeader(std::string_view line) {
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) return fail("unclosed section: " + shownLine(line));
  const std::string_view name = line.substr(1, close - 1);
  if (name.empty()) return fail("empty section name");
  section_.assign(name);
  document_.addSection(section_);
  dashKeys_ = 0;
  return {};
}

Status Parser::readKeyLine(std::string_view line) {
  std::string_view quote;
  if (line.starts_with(kTripleQuote) && line.size() > 6) {
    quote = kTripleQuote;
  } else if (line.front() == '"' || line.front() == '`') {
    quote = line.substr(0, 1);
  }

  std::string_view name;
  std::size_t delimiter;
  if (quote.empty()) {
    delimiter = findDelimiter(line);
    if (delimiter == std::string_view::npos) {
      return fail("key-value delimiter not found: " + lineWithoutDelimiter(line, lineNumber_));
    }
    if (delimiter == 0) return fail("empty key name: " + shownLine(line));
    name = text::trimSpace(line.substr(0, delimiter));
  } else {
    const std::size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) return fail("missing closing key quote: " + shownLine(line));
    delimiter = findDelimiter(line, close + quote.size());
    if (delimiter == std::string_view::npos) {
      return fail("key-value delimiter not found: " + lineWithoutDelimiter(line, lineNumber_));
    }
    name = text::trimSpace(line.substr(quote.size(), close - quote.size()));
    if (name.empty()) return fail("error creating new key: empty key name");
  }

  // Appended, not "#" + ...: GCC 12 at -O3 warns (-Wrestrict) of an
  // overlapping copy in a text prepended to a temporary string.
  std::string key = name == "-" ? std::string("#").append(std::to_string(++dashKeys_)) : std::string(name);
  readValue(std::move(key), line.substr(delimiter + 1));
  return {};
}

void Parser::readValue(std::string key, std::string_view valueText) {
  const std::string_view value = text::trimLeftSpace(valueText);

  std::string_view mark;
  if (value.size() > 3 && value.starts_with(kTripleQuote)) {
    mark = kTripleQuote;
  } else if (value.starts_with(kBackquote)) {
    mark = kBackquote;
  }
  if (!mark.empty()) {
    const std::string_view rest = value.substr(mark.size());
    if (const std::size_t close = rest.rfind(mark); close != std::string_view::npos) {
      document_.set(section_, std::move(key), SecretString(rest.substr(0, close)));
      return;
    }
    mode_ = Mode::kQuotedValue;
    pendingKey_ = std::move(key);
    pendingValue_.assign(rest);
    quoteMark_ = mark;
    quoteFirstLine_.assign(value);
    return;
  }

  std::string_view plain = text::trimSpace(value);
  if (plain.ends_with('\\')) {
    mode_ = Mode::kContinuedValue;
    pendingKey_ = std::move(key);
    pendingValue_.assign(plain.substr(0, plain.size() - 1));
    return;
  }
  if (const std::size_t comment = findCommentStart(plain); comment != std::string_view::npos) {
    plain = text::trimRightSpace(plain.substr(0, comment));
  }
  if (plain.size() >= 2 && (plain.front() == '\'' || plain.front() == '"') && plain.back() == plain.front() &&
      plain.substr(1, plain.size() - 2).find(plain.front()) == std::string_view::npos) {
    plain = plain.substr(1, plain.size() - 2);
  }
  document_.set(section_, std::move(key), SecretString(plain));
}

void Parser::continueQuotedValue(std::string_view line) {
  const std::size_t close = line.rfind(quoteMark_);
  if (close == std::string_view::npos) {
    pendingValue_.append(line);
    return;
  }
  pendingValue_.append(line.substr(0, close));
  storePending();
}

void Parser::continueValue(std::string_view line) {
  const std::string_view appended = text::trimSpace(line);
  if (appended.empty()) {
    storePending();
    return;
  }
  pendingValue_.append(appended);
  if (pendingValue_.view().back() == '\\') {
    pendingValue_.pop_back();
  } else {
    storePending();
  }
}

void Parser::storePending() {
  document_.set(section_, std::move(pendingKey_), std::move(pendingValue_));
  pendingKey_.clear();
  quoteFirstLine_.wipe();
  mode_ = Mode::kLines;
}

std::string Parser::unclosedQuoteMessage(std::string_view lastLine) const {
  if (pendingKey_ == kSecretKey) return R"(missing closing key quote from "***" to "***")";
  // The last line read may be the password line that the open value ran into.
  const std::string_view trimmed = text::trimLeftSpace(lastLine);
  const std::optional<std::string> masked = maskedSecretLine(trimmed);
  const std::string shown =
      masked ? *masked : std::string(lastLine.substr(0, lastLine.size() - trimmed.size())) + firstWordOnly(trimmed);
  return "missing closing key quote from " + text::quote(quoteFirstLine_.view()) + " to " + text::quote(shown);
}

Result<Document> parse(std::string_view text) {
  Parser parser;
  if (Status status = parser.feed(text); !status) return std::move(status).takeError();
  return parser.finish();
}

}  // namespace postwick::ini
