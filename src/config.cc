#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "file_descriptor.h"
#include "ini.h"
#include "text.h"

namespace postwick {
namespace {

constexpr std::string_view kFileName = "postwick.ini";
constexpr std::string_view kSection = "global";
constexpr std::size_t kReadBufferSize = 4096;
// A read failure before this many bytes is a failure to read the byte-order
// mark, and says so.
constexpr std::size_t kByteOrderMarkSize = 3;

Error systemError(std::string_view operation, std::string_view path, int errnum) {
  return makeError(text::fileErrorText(operation, path, errnum));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The working directory as the shell names it: $PWD when it is a clean
// absolute path to the same directory as ".", so symbolic links on the way
// stay as they were typed; otherwise the system's absolute path.
Result<std::string> workingDirectory() {
  struct stat dot;
  if (stat(".", &dot) != 0) return systemError("stat", ".", errno);
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/' && text::cleanPath(pwd) == pwd) {
    struct stat named;
    if (stat(pwd, &named) == 0 && sameFile(named, dot)) return std::string(pwd);
  }
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return makeError("getwd: " + text::systemErrorText(errno));
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

Result<std::string> absoluteDirectory(std::string_view directory) {
  std::string cleaned = text::cleanPath(directory);
  if (cleaned.front() == '/') return cleaned;
  Result<std::string> cwd = workingDirectory();
  if (!cwd) return cwd;
  return text::cleanPath(*cwd + "/" + cleaned);
}

// Appended piece by piece: GCC 12 at -O3 takes a text prepended to a
// temporary string for an overlapping copy (-Wrestrict) where there is none.
std::string fileIn(const std::string& directory) {
  std::string path = directory == "/" ? std::string() : directory;
  path += '/';
  path += kFileName;
  return path;
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The directory of the first PATH element that holds an executable `name`; an
// empty element is the working directory. Empty when there is none.
Result<std::string> findInSearchPath(std::string_view name) {
  const char* searchPath = std::getenv("PATH");
  if (name.empty() || searchPath == nullptr) return std::string();
  std::string_view rest = searchPath;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view element = rest.substr(0, colon);
    const std::string directory = element.empty() ? "." : std::string(element);
    if (isExecutableFile(directory + "/" + std::string(name))) return absoluteDirectory(directory);
    if (colon == std::string_view::npos) return std::string();
    rest.remove_prefix(colon + 1);
  }
}

template <typename Enum>
struct Choice {
  std::string_view text;
  Enum value;
};

constexpr Choice<AuthMode> kAuthChoices[] = {
    {"password", AuthMode::kPassword}, {"oauth2", AuthMode::kOAuth2}, {"none", AuthMode::kNone}};
constexpr Choice<TlsMode> kTlsChoices[] = {
    {"", TlsMode::kByPort}, {"starttls", TlsMode::kStartTls}, {"implicit", TlsMode::kImplicit}};

// A key of the table and where its value goes. `present` tells whether the
// section had the key before it was read.
struct KeyRow {
  ConfigKey key;
  Status (*store)(const ConfigKey& key, Config& config, SecretString value, bool present);
};

Error badValue(const ConfigKey& key, std::string_view value) {
  std::string message(key.badValueMessage);
  message.replace(message.find("%s"), 2, text::quote(value));
  return makeError(std::move(message));
}

template <typename Enum, Enum Config::*field, const auto& choices>
Status storeChoice(const ConfigKey& key, Config& config, SecretString value, bool) {
  const std::string_view text = value.empty() ? key.defaultValue : value.view();
  for (const Choice<Enum>& choice : choices) {
    if (text == choice.text) {
      config.*field = choice.value;
      return {};
    }
  }
  return badValue(key, value.view());
}

template <std::string Config::*field>
Status storeText(const ConfigKey&, Config& config, SecretString value, bool) {
  config.*field = std::string(value.view());
  return {};
}

Status storeKey(const ConfigKey&, Config& config, SecretString value, bool present) {
  config.EmailPassword = std::move(value);
  config.HasMailKey = present;
  return {};
}

const KeyRow kKeys[] = {
    {{"SEND_MAIL", "", "", ""}, storeText<&Config::SenderEmail>},
    {{"MAIL_KEY", "", "", ""}, storeKey},
    {{"SMTP_SERVER", "", "", ""}, storeText<&Config::SMTPServer>},
    {{"MAIL_USER", "SEND_MAIL", "", ""}, storeText<&Config::MailUser>},
    {{"MAIL_KEY_COMMAND", "", "", ""}, storeText<&Config::KeyCommand>},
    {{"MAIL_AUTH", "password", "password, oauth2, none", "MAIL_AUTH %s must be password, oauth2 or none"},
     storeChoice<AuthMode, &Config::Auth, kAuthChoices>},
    {{"SMTP_TLS", "", "starttls, implicit", "SMTP_TLS %s must be starttls or implicit, or be left out"},
     storeChoice<TlsMode, &Config::Tls, kTlsChoices>},
};

Result<Config> takeConfig(ini::Document& document) {
  Config config;
  for (const KeyRow& row : kKeys) {
    const bool present = document.find(kSection, row.key.name) != nullptr;
    if (Status stored = row.store(row.key, config, document.read(kSection, row.key.name), present); !stored) {
      return std::move(stored).takeError();
    }
  }
  if (!config.EmailPassword.empty() && !config.KeyCommand.empty()) {
    return makeError("MAIL_KEY and MAIL_KEY_COMMAND are both set; keep one of them");
  }
  // Nothing authenticates: no key is kept, none is fetched.
  if (config.Auth == AuthMode::kNone) config.EmailPassword.wipe();
  return config;
}

// The load from an open file. The read buffer and the parser hold the
// password line; both are wiped on every way out, an exception included.
Result<Config> readOpenConfig(int fd, const std::string& path) {
  ini::Parser parser;
  WipedBuffer<kReadBufferSize> buffer;
  std::size_t total = 0;
  while (true) {
    const ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      Error error = systemError("read", path, errno);
      if (total < kByteOrderMarkSize) error.message.insert(0, "BOM: ");
      return error;
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
    if (Status status = parser.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count))); !status) {
      return std::move(status).takeError();
    }
  }
  Result<ini::Document> document = parser.finish();
  if (!document) return std::move(document).takeError();
  return takeConfig(*document);
}

}  // namespace

std::span<const ConfigKey> configKeys() {
  static const std::vector<ConfigKey> keys = [] {
    std::vector<ConfigKey> all;
    for (const KeyRow& row : kKeys) all.push_back(row.key);
    return all;
  }();
  return keys;
}

Result<std::string> getConfigFilePath(std::string_view programPath) {
  const std::size_t slash = programPath.rfind('/');
  Result<std::string> directory =
      slash == std::string_view::npos ? findInSearchPath(programPath) : absoluteDirectory(programPath.substr(0, slash + 1));
  if (!directory || directory->empty()) return directory;
  return fileIn(*directory);
}

Result<bool> PathExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return systemError("stat", path, errno);
}

Result<Config> readConfig(const std::string& path) {
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return systemError("open", path, errno);
  try {
    return readOpenConfig(file.get(), path);
  } catch (const std::bad_alloc&) {
    // Unwinding has wiped the parser's copies of the file on the way here.
    return makeError(std::string(kOutOfMemory));
  } catch (const std::length_error&) {
    return makeError(std::string(kOutOfMemory));
  }
}

Result<Config> parseConfig(std::string_view fileText) {
  Result<ini::Document> document = ini::parse(fileText);
  if (!document) return std::move(document).takeError();
  return takeConfig(*document);
}

}  // namespace postwick
