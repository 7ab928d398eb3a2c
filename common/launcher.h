#pragma once

#include <memory>

#include "common/child.h"
#include "common/env.h"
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

// Starts children for real (common::start), asking `env` for their pipes, so
// that a test can refuse those while everything else stays real.
// Thread-safe when `env` is.
class SystemLauncher final : public Launcher {
 public:
  explicit SystemLauncher(Env& env) : env_(env) {}
  Result<std::unique_ptr<Child>> start(Command command) override;

 private:
  Env& env_;
};

// The real launcher on Env::system(). Stateless and shared by every thread.
Launcher& systemLauncher();

}  // namespace common
