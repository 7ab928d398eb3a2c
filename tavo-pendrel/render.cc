/*
 * Runs the render tool as a child and turns its outcome into an exit status.
 */
#include "tavo-pendrel/render.h"

#include "common/child.h"
#include "common/exit_status.h"

namespace pendrel {

common::Result<int> exitCodeFromError(const common::Status& outcome) {
  if (outcome) return 0;
  const common::Error& error = outcome.error();
  // Only a childStatus error carries a wait status; any other error becomes the plain "Unable to
  // determine" error.
  if (error.kind() == common::Error::Kind::childStatus) return common::exitStatusFromWaitStatus(error.value());
  return common::Error("Unable to determine subcommand exit status: " + error.message());
}

common::Result<int> runRenderCommand(const Configuration& config, common::Launcher& launcher) {
  common::Command command;
  command.program = config.pendrelBinary;
  command.args = {"render"};
  command.args.insert(command.args.end(), config.filenames.begin(), config.filenames.end());
  command.in = common::Stdio::nullDevice();
  command.out = common::Stdio::inherit();
  command.err = common::Stdio::inherit();
  auto child = launcher.start(std::move(command));
  // A start failure goes through the same conversion, so it becomes that plain error rather than
  // an exit code.
  if (!child) return exitCodeFromError(common::Status(std::move(child).error()));
  return exitCodeFromError((*child)->wait());
}

}  // namespace pendrel
