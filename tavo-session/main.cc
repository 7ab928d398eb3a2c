#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.h"
#include "common/error.h"
#include "common/env.h"
#include "common/launcher.h"
#include "common/out_of_memory.h"
#include "common/standard_descriptors.h"
#include "common/writer.h"
#include "tavo-session/run_main.h"
#include "tavo-session/session.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/task_boundary.h"
#include "tavo-session/timestamp.h"

namespace {

// The last line when memory runs out before the child runs: built on the
// stack and written to standard error, the status that of a failed run.
void reportOutOfMemory() noexcept {
  constexpr std::string_view kMessage =
      " [tavo-session] Error: Unable to start the session: cannot allocate memory\n";
  char line[tavo_session::kTimestampLength + kMessage.size()];
  tavo_session::formatTimestamp(line, tavo_session::wallClockNow());
  kMessage.copy(line + tavo_session::kTimestampLength, kMessage.size());
  (void)!::write(STDERR_FILENO, line, sizeof line);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything allocates: until the child runs, memory that runs out
  // ends the session with its failure status and a line that says so.
  common::exitOnOutOfMemory(reportOutOfMemory, 255);
  // First of all, so that nothing opened below takes a standard descriptor
  // that our caller left closed.
  const common::Status heldStandardDescriptors = common::holdClosedStandardDescriptors();
  // A reader of our streams that goes away must make writes fail, not end us.
  common::ignoreWriteSignals();

  common::FdWriter standardOutput(STDOUT_FILENO, "/dev/stdout");
  common::FdWriter standardError(STDERR_FILENO, "/dev/stderr");
  tavo_session::SessionLogger logger(standardError, true);
  tavo_session::SessionLogger debug(standardError, false);
  if (!heldStandardDescriptors) {
    logger.printf("Error: {}", heldStandardDescriptors.error().message());
    ::_exit(255);
  }

  int code;
  try {
    // Errors handed out later without memory, while there is memory.
    common::prebuildErrors();
    tavo_session::prebuildOutOfMemoryError();
    // What our caller passed on (descriptor 3 with -p, say) is all that the
    // child inherits besides 0 to 2: not a client socket that a library
    // accepted without close-on-exec while the child was being started.
    // Should /proc be out of reach, the child inherits what we hold without
    // close-on-exec, as any child does.
    const std::optional<std::vector<int>> passedDescriptors = common::inheritableDescriptors();
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tavo-session";
    const std::vector<std::string> programArgs(argv + (argc > 0 ? 1 : 0), argv + argc);
    common::SystemLauncher launcher(common::Env::system(), passedDescriptors);
    auto session = [&launcher](tavo_session::Logger& log, tavo_session::Logger& debugLog,
                               const tavo_session::Configuration& config,
                               const std::string& command, const std::vector<std::string>& args,
                               int stdinFd, common::Writer& stdoutStream,
                               common::Writer& stderrStream, common::Writer& pidout) {
      return tavo_session::runTavoSession(log, debugLog, config, command, args, stdinFd,
                                          stdoutStream, stderrStream, pidout, launcher);
    };
    code = tavo_session::runMain(logger, debug, program, programArgs, STDIN_FILENO,
                                 standardOutput, standardError, session);
  } catch (...) {
    // The last resort: runMain contains its own failures, and the session
    // run stops its child before it reports one, so this is memory that ran
    // out around them (the arguments), with no child. Whatever runMain had
    // pointed the loggers at is gone by now.
    logger.setOutput(standardError);
    logger.printf("Error: Unable to run the session: {}", common::currentExceptionText());
    code = -1;
  }
  // Tasks of the session may still be running; end the process without
  // running destructors under their feet. Every output is unbuffered.
  ::_exit(code & 0xff);
}
