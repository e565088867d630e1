#include "run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.h"
#include "config.h"
#include "console.h"
#include "delivery.h"
#include "message.h"
#include "result.h"

namespace postwick {
namespace {

constexpr std::string_view kConfigFailure = "Fail to read config file: ";
constexpr std::string_view kSendFailure = "Failed to send email: ";

// The password must not land in a core file, nor be read by another process
// of the same user through ptrace or /proc/PID/mem. A core size of 0 also
// covers systems that dump non-dumpable processes for root (suid_dumpable 2).
void protectSecretsFromDumps() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
}

// A standard descriptor closed by whoever started the program is opened on
// /dev/null, so that no file the run opens takes its place: what is written
// to standard output or error goes nowhere, as before, and once confined the
// run never reads descriptors 0 to 2.
void occupyStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: `fd`
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// The run itself. `stage` names the failure that running out of memory
// counts as from that point on.
int runOnce(int argc, char** argv, std::string_view& stage) {
  stage = kConfigFailure;
  Result<std::string> configPath = getConfigFilePath(argv[0]);
  if (!configPath) fatal(configPath.error().message);
  // Only the answer counts: a failed existence test means "not there".
  Result<bool> exists = PathExists(*configPath);
  const std::string path = exists.ok() && *exists ? *configPath : std::string(kSystemConfigPath);
  Result<Config> config = readConfig(path);
  if (!config) fatal(kConfigFailure, config.error().message);
  stage = kSendFailure;

  std::variant<Options, int> parsed = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;  // the password goes with `config`
  const Options& options = std::get<Options>(parsed);
  std::vector<std::string> recipients = splitRecipients(options.recipients);
  printLine("TO =", recipients);

  MailMessage message =
      createEmail(config->SenderEmail, recipients, options.subject, options.text, options.attachment);
  // The delivery takes the password over and wipes it once it is no longer needed.
  if (Status sent = sendEmail(message, std::move(*config)); !sent) {
    fatal(kSendFailure, sent.error().message);
  }
  logLine("send successfully ... ");
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  occupyStandardDescriptors();
  protectSecretsFromDumps();
  ignoreBrokenPipe();
  // Another program can start us with no arguments at all; without the program
  // path there is neither a configuration file to find nor a usage header.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    fatal("no program path in the argument vector");
  }
  // Running out of memory anywhere is one more failure, reported by the fatal
  // rule; the exception has unwound the run, wiping the password's copies.
  std::string_view stage = kSendFailure;
  try {
    return runOnce(argc, argv, stage);
  } catch (const std::bad_alloc&) {
    fatal(stage, kOutOfMemory);
  } catch (const std::length_error&) {
    fatal(stage, kOutOfMemory);
  }
}

}  // namespace postwick
