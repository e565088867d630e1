// The run sequence: configuration, options, recipient line, composition,
// delivery and the success line, in that order. The one place where failures
// become log lines and exit statuses.
#pragma once

namespace postwick {

// Runs the program once; returns the exit status (or ends the process itself).
int run(int argc, char** argv);

}  // namespace postwick
