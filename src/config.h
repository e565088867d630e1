// Locating postwick.ini and reading the account settings of its `global`
// section through one table of keys (name, default, allowed values, bad-value
// message) into Config. Errors are values with the exact texts users see; the
// front end adds "Fail to read config file: " and ends the run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "result.h"
#include "secret.h"

namespace postwick {

// How the connection starts (SMTP_TLS).
enum class TlsMode {
  kByPort,    // unset: plain with STARTTLS when offered where the port is written "25", else TLS
  kStartTls,  // "starttls": plain, STARTTLS required, on any port
  kImplicit,  // "implicit": TLS from the first byte, on port 25 too
};

// What AUTH gives the server (MAIL_AUTH).
enum class AuthMode {
  kPassword,  // "password", the default: PLAIN, or LOGIN where PLAIN is not offered
  kOAuth2,    // "oauth2": the key is an OAuth 2.0 access token
  kNone,      // "none": no AUTH at all, no key
};

struct Config {
  std::string SenderEmail{};     // SEND_MAIL
  SecretString EmailPassword{};  // MAIL_KEY, or what MAIL_KEY_COMMAND printed
  std::string SMTPServer{};      // SMTP_SERVER
  bool HasMailKey = false;       // whether `global` has a MAIL_KEY key at all, empty or not
  std::string MailUser{};        // MAIL_USER
  std::string KeyCommand{};      // MAIL_KEY_COMMAND
  AuthMode Auth = AuthMode::kPassword;  // MAIL_AUTH
  TlsMode Tls = TlsMode::kByPort;       // SMTP_TLS

  // The login name for AUTH: MAIL_USER, or SEND_MAIL when that is unset or empty.
  std::string_view loginName() const { return MailUser.empty() ? SenderEmail : MailUser; }
};

// One key of `global`. An unset key and an empty value both mean the default.
struct ConfigKey {
  std::string_view name;
  std::string_view defaultValue;     // the value an unset key stands for ("password"; for MAIL_USER, the
                                     // key whose value it takes); empty: the empty text, or for SMTP_TLS
                                     // the choice by the port
  std::string_view allowedValues;    // "password, oauth2, none"; empty: any text
  std::string_view badValueMessage;  // "%s" is the value as %q shows it; empty: every value is good
};

// The keys in the order in which they are read, which matters to references
// between them: SEND_MAIL, MAIL_KEY and SMTP_SERVER first, as they always
// were, then MAIL_USER, MAIL_KEY_COMMAND, MAIL_AUTH and SMTP_TLS.
std::span<const ConfigKey> configKeys();

// The texts of the keys that are missing where the delivery needs them.
inline constexpr std::string_view kSenderMissing = "SEND_MAIL is missing or empty";
inline constexpr std::string_view kMailKeyMissing = "MAIL_KEY is missing from the configuration";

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

// Loads the file at `path` and takes the keys of configKeys() from section
// `global`. The error text is the load failure alone: "open PATH: ...",
// "BOM: read PATH: ...", "read PATH: ...", a syntax error of parseConfig, a
// key's bad-value message, "MAIL_KEY and MAIL_KEY_COMMAND are both set; keep
// one of them" or "out of memory". Every copy of the file's bytes that it made
// is wiped before it returns; with MAIL_AUTH = none no key is kept.
Result<Config> readConfig(const std::string& path);

// The same for file contents already in memory.
Result<Config> parseConfig(std::string_view fileText);

}  // namespace postwick
