#include "common/launcher.h"

#include <utility>

namespace common {

Result<std::unique_ptr<Child>> SystemLauncher::start(Command command) {
  return common::start(std::move(command), env_);
}

Launcher& systemLauncher() {
  static SystemLauncher launcher(Env::system());
  return launcher;
}

}  // namespace common
