#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/launcher.h"
#include "varlock/cmd/varlock/log.h"
#include "varlock/cmd/varlock/unsealer.h"

namespace varlock {

struct VarlockResult {
  int code = 0;
  // No exit code could be determined: "Unable to extract error code: %s".
  std::optional<common::Error> error;
  // A fatal input fault, before any child was started: the whole log message
  // ("Invalid input format: ...", "Unable to decrypt variable NAME", ...).
  std::optional<std::string> fatal;
};

// The whole launch: reads the record from descriptor `in` to its end,
// opens its variables with `unsealer`, starts `program` with `args` and the
// environment `environment` plus the decrypted variables, feeds it the
// record's text on a pipe, gives it `out` and `err` as its standard output
// and error, forwards SIGINT and SIGTERM to it, and waits for it.
// `launcher` starts the program; `env` gives the pipe and the signalfd, and
// everything the child needs is made before it starts (see superviseChild
// for what runs beside it, on this thread).
//
// Call from the main thread before any other thread exists: the signal
// subscription relies on it. Finishes `unsealer` after the last value (the
// key is wiped, the helper ends) and wipes every decrypted value once the
// child has its environment. SIGINT and SIGTERM are taken from the process
// until it returns.
VarlockResult runVarlock(Unsealer& unsealer, const std::string& program,
                         const std::vector<std::string>& args, int in, int out, int err,
                         std::vector<std::string> environment, Logger logger,
                         common::Launcher& launcher = common::systemLauncher(),
                         common::Env& env = common::Env::system());

}  // namespace varlock
