#pragma once

#include <memory>

#include "common/child.h"
#include "common/error.h"

namespace common {

// Starts children. Each program's run takes one instead of calling `start`
// itself, so that a test can record what would be started, or make the start
// fail, without the operating system's help.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // As common::start.
  virtual Result<std::unique_ptr<Child>> start(Command command) = 0;
};

// The real launcher: common::start. Stateless and shared by every thread.
Launcher& systemLauncher();

}  // namespace common
