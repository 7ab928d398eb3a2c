#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/writer.h"
#include "tavo-session/configuration.h"
#include "tavo-session/session.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// The session run that runMain calls: logger, debug, configuration, program,
// its arguments, the child's stdin descriptor, the streams for the child's
// stamped stdout and stderr, and the PID stream.
using SessionRunnerFunc = std::function<SessionResult(
    Logger& logger, Logger& debug, const Configuration& config, const std::string& program,
    const std::vector<std::string>& args, int stdinFd, common::Writer& stdoutStream,
    common::Writer& stderrStream, common::Writer& pidout)>;

// The program's entry after the loggers exist: parses and checks the
// options, sets up job.stdout/job.stderr (-d) and the PID stream (-p), logs
// the breadcrumbs, runs `sessionRunner` and returns the exit code (1 for a
// bad command line, -1 for a failed run, else the run's code). Diagnostics
// and usage go to `stderrStream`.
int runMain(Logger& logger, Logger& debug, const std::string& program,
            const std::vector<std::string>& programArgs, int stdinFd,
            common::Writer& stdoutStream, common::Writer& stderrStream,
            const SessionRunnerFunc& sessionRunner);

// `name` inside `directory`, joined with a slash and cleaned lexically
// (repeated slashes, "." and resolvable ".." removed); an empty directory
// gives `name` alone.
std::string outputFilePath(const std::string& directory, const std::string& name);

}  // namespace tavo_session
