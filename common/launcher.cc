#include "common/launcher.h"

#include <utility>

namespace common {

Result<std::unique_ptr<Child>> SystemLauncher::start(Command command) {
  if (keepDescriptors_ && !command.keepDescriptors) command.keepDescriptors = keepDescriptors_;
  return common::start(std::move(command), env_);
}

Launcher& systemLauncher() {
  static SystemLauncher launcher(Env::system());
  return launcher;
}

}  // namespace common
