#pragma once

#include "common/error.h"
#include "common/launcher.h"
#include "tavo-pendrel/configuration.h"

namespace pendrel {

// The exit status that a child's outcome stands for: 0 for success, the exit
// code of a child that exited, 128 + N for one killed by signal N, -1 for any
// other child state. An outcome that carries no child status (the child did
// not start, or waiting failed) is the error "Unable to determine subcommand
// exit status: %s".
common::Result<int> exitCodeFromError(const common::Status& outcome);

// Runs `pendrelBinary render [file]` with the null device as standard input
// and this process's standard output and error, waits for it and returns
// its outcome as `exitCodeFromError` gives it. `launcher` starts it.
common::Result<int> runRenderCommand(const Configuration& config,
                                     common::Launcher& launcher = common::systemLauncher());

}  // namespace pendrel
