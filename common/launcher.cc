/*
 * Supplies two ways to prepare a start. The generic Launcher defers the whole start to the spawn.
 * SystemLauncher does the allocating work of prepareStart now and only creates the child at the
 * spawn.
 */
#include "common/launcher.h"

#include <utility>

namespace common {

namespace {

// The whole start at the spawn.
class DeferredStart final : public PendingStart {
 public:
  DeferredStart(Launcher& launcher, Command command) : launcher_(launcher), command_(std::move(command)) {}
  // Moves the command out, which is why spawn may be called only once.
  Result<std::unique_ptr<Child>> spawn() override { return launcher_.start(std::move(command_)); }

 private:
  Launcher& launcher_;
  Command command_;
};

class PreparedSystemStart final : public PendingStart {
 public:
  explicit PreparedSystemStart(std::unique_ptr<PreparedStart> prepared) : prepared_(std::move(prepared)) {}
  Result<std::unique_ptr<Child>> spawn() override { return prepared_->spawn(); }

 private:
  std::unique_ptr<PreparedStart> prepared_;
};

}  // namespace

Result<std::unique_ptr<PendingStart>> Launcher::prepare(Command command) {
  return std::unique_ptr<PendingStart>(new DeferredStart(*this, std::move(command)));
}

Result<std::unique_ptr<Child>> SystemLauncher::start(Command command) {
  // The launcher's descriptor list only fills in for commands that name none; a command's own list
  // wins.
  if (keepDescriptors_ && !command.keepDescriptors) command.keepDescriptors = keepDescriptors_;
  return common::start(std::move(command), env_);
}

Result<std::unique_ptr<PendingStart>> SystemLauncher::prepare(Command command) {
  if (keepDescriptors_ && !command.keepDescriptors) command.keepDescriptors = keepDescriptors_;
  Result<std::unique_ptr<PreparedStart>> prepared = prepareStart(std::move(command), env_);
  if (!prepared) return std::move(prepared).error();
  return std::unique_ptr<PendingStart>(new PreparedSystemStart(std::move(prepared).value()));
}

Launcher& systemLauncher() {
  // A function-local static is constructed once, on first use, even with concurrent callers.
  static SystemLauncher launcher(Env::system());
  return launcher;
}

}  // namespace common
