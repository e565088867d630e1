#include "run.h"

#include <string>
#include <vector>

#include "cli.h"
#include "config.h"
#include "console.h"
#include "delivery.h"
#include "message.h"
#include "result.h"

namespace postwick {

int run(int argc, char** argv) {
  ignoreBrokenPipe();
  // Another program can start us with no arguments at all; without the program
  // path there is neither a configuration file to find nor a usage header.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    fatal("no program path in the argument vector");
  }

  Result<std::string> configPath = getConfigFilePath(argv[0]);
  if (!configPath) fatal(configPath.error().message);
  // Only the answer counts: a failed existence test means "not there".
  Result<bool> exists = PathExists(*configPath);
  const std::string path = exists.ok() && *exists ? *configPath : std::string(kSystemConfigPath);
  Result<Config> config = readConfig(path);
  if (!config) fatal("Fail to read config file: " + config.error().message);

  Options options = parseCommandLine(argc, argv);
  std::vector<std::string> recipients = splitRecipients(options.recipients);
  printLine("TO =", recipients);

  MailMessage message =
      createEmail(config->SenderEmail, recipients, options.subject, options.text, options.attachment);
  if (Status sent = sendEmail(message, config->SMTPServer, config->SenderEmail, config->EmailPassword); !sent) {
    fatal("Failed to send email: " + sent.error().message);
  }
  logLine("send successfully ... ");
  return 0;
}

}  // namespace postwick
