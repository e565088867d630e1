// MAIL_KEY_COMMAND: the key (a password or an access token) printed by a
// command of the user's, run with /bin/sh -c once per run, before connecting.
// Its standard input and error are the program's own, so that a keyring or a
// pinentry can prompt; its output goes through a pipe into wiped memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "result.h"
#include "secret.h"

namespace postwick {

struct KeyCommandLimits {
  std::chrono::milliseconds time = std::chrono::seconds(60);  // from the start to its exit
  std::size_t output = 64 * 1024;                             // bytes of all its output
};

// Runs `command` with /bin/sh -c and returns its output up to the first line
// end (LF, or CR LF), which is dropped. The child is gone when this returns:
// reaped, or killed and reaped once a limit is passed. Its only descriptors
// are 0, 1 (the pipe) and 2; SIGPIPE and the signal mask are the defaults.
// Failures, each "MAIL_KEY_COMMAND failed: " and then "exit status N",
// "killed by signal N", "printed nothing" (nothing before the first line
// end), "no output after 60 s", "still running after 60 s" (it printed, but
// did not end), "output longer than 64 KiB" or "start /bin/sh: REASON".
// Nothing of the output is ever in a failure text.
Result<SecretString> runKeyCommand(std::string_view command, const KeyCommandLimits& limits = {});

}  // namespace postwick
