#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/launcher.h"
#include "common/writer.h"
#include "tavo-session/configuration.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// What a session run ends with: the exit code and, with the code -1, why.
struct SessionResult {
  int code = 0;
  std::optional<common::Error> error;
};

// The record logged once the child has started. Prints (with "{}") as
// {SessionPid:123 ChildPid:456}.
struct SessionPidInfo {
  std::int64_t sessionPid = 0;
  std::int64_t childPid = 0;
};

// Hints added to a start failure for these system error numbers.
const std::map<int, std::string_view>& errnoHints();

// The exit code for the outcome of waiting for the child: 0 for success, the
// child's status (exit code, or 128 + N for signal N, else -1) when the wait
// error is the child-status kind itself, and -1 with "Unable to determine
// command exit status: <cause>" for any other error.
SessionResult exitCodeFromError(const common::Status& waitResult);

// The session run: starts `program` with `args` on two pipes, reports its PID
// as 8 big-endian bytes on `pidout`, forwards its output as stamped lines to
// `stdoutStream` and `stderrStream`, waits for it, drains the output for at
// most a second and returns the exit code. `stdinFd` becomes the child's
// standard input as it is; `launcher` starts the child. Call from the thread
// that lives as long as the session.
//
// The calling thread runs the session's event loop (the signals, the wait
// for the child, the stopper, the idle watcher, the usage monitor and the
// HTTP shutdown); the other threads are the HTTP server's workers, which
// start as clients come, and one output forwarder per stream. None of the
// threads that serve waits on anyone outside the session: the standard
// output thread starts the child and writes the PID record, and while the
// run lasts `logger` and `debug` write through a bounded queue into
// `stderrStream` (where runMain points them), which the standard error
// thread writes; as the run returns they write to `stderrStream` directly.
//
// Every thread and descriptor of the session is asked of `env`, and all of
// them before the child starts: a refusal, or memory that runs out, before
// the start is an error ("Unable to ...") with no child. Once the child
// runs, a failure cancels the session, the stopper stops the child (SIGINT,
// grace, SIGKILL) and the run returns the failure once the child has been
// reaped. No exception leaves the run.
SessionResult runTavoSession(Logger& logger, Logger& debug, const Configuration& config,
                             const std::string& program, const std::vector<std::string>& args,
                             int stdinFd, common::Writer& stdoutStream,
                             common::Writer& stderrStream, common::Writer& pidout,
                             common::Launcher& launcher = common::systemLauncher(),
                             common::Env& env = common::Env::system());

}  // namespace tavo_session

template <>
struct fmt::formatter<tavo_session::SessionPidInfo> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tavo_session::SessionPidInfo& info, FormatContext& context) const {
    return fmt::format_to(context.out(), "{{SessionPid:{} ChildPid:{}}}", info.sessionPid,
                          info.childPid);
  }
};
