// Locating postwick.ini and reading the three account settings from its
// `global` section. Errors come back as values with the exact texts users see;
// the front end adds "Fail to read config file: " and ends the run.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace postwick {

struct Config {
  std::string SenderEmail;    // SEND_MAIL
  std::string EmailPassword;  // MAIL_KEY
  std::string SMTPServer;     // SMTP_SERVER
};

inline constexpr std::string_view kSystemConfigPath = "/etc/postwick.ini";

// The absolute, lexically cleaned path of postwick.ini beside `programPath`
// (argv[0] as invoked). Fails with "stat .: ..." / "getwd: ..." when the
// working directory cannot be determined.
Result<std::string> getConfigFilePath(std::string_view programPath);

// Whether something exists at `path` (symbolic links followed). An error other
// than "does not exist" comes back as an error; callers use only the answer.
Result<bool> PathExists(const std::string& path);

// Loads the file at `path` and takes SEND_MAIL, MAIL_KEY and SMTP_SERVER from
// section `global`. The error text is the load failure alone ("open ...: ...",
// "unclosed section: ...", ...).
Result<Config> readConfig(const std::string& path);

}  // namespace postwick
