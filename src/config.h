// Locating postwick.ini and reading the three account settings from its
// `global` section. Errors come back as values with the exact texts users see;
// the front end adds "Fail to read config file: " and ends the run.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "secret.h"

namespace postwick {

struct Config {
  std::string SenderEmail;    // SEND_MAIL
  SecretString EmailPassword;  // MAIL_KEY
  std::string SMTPServer;     // SMTP_SERVER
};

inline constexpr std::string_view kSystemConfigPath = "/etc/postwick.ini";

// The absolute, lexically cleaned path of postwick.ini in the directory of
// `programPath` (argv[0] as invoked); symbolic links are not resolved. A bare
// name (no "/") is looked up like the shell does: the first PATH directory
// holding an executable file of that name. When none does, the result is the
// empty text, for which PathExists answers no, so the caller falls back to
// kSystemConfigPath. Fails with "stat .: ..." / "getwd: ..." when a relative
// directory needs the working directory and it cannot be determined.
Result<std::string> getConfigFilePath(std::string_view programPath);

// Whether something exists at `path` (symbolic links followed). An error other
// than "does not exist" comes back as an error ("stat PATH: ..."); callers use
// only the answer.
Result<bool> PathExists(const std::string& path);

// Loads the file at `path` and takes SEND_MAIL, MAIL_KEY and SMTP_SERVER from
// section `global`. The error text is the load failure alone: "open PATH: ...",
// "BOM: read PATH: ...", "read PATH: ...", a syntax error of parseConfig or
// "out of memory". Every copy of the file's bytes that it made is wiped before
// it returns.
Result<Config> readConfig(const std::string& path);

// The same for file contents already in memory.
Result<Config> parseConfig(std::string_view fileText);

}  // namespace postwick
