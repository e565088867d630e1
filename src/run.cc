#include "run.h"

#include <string>

#include "cli.h"
#include "config.h"
#include "console.h"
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

  fatal("sending is not available in this build yet");
}

}  // namespace postwick
