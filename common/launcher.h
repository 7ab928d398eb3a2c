#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
// that a test can refuse those while everything else stays real. Given
// `keepDescriptors`, every command that names none of its own keeps only
// those (Command::keepDescriptors): a program passes on what its caller
// passed to it, and nothing it opened itself. Thread-safe when `env` is.
class SystemLauncher final : public Launcher {
 public:
  explicit SystemLauncher(Env& env, std::optional<std::vector<int>> keepDescriptors = std::nullopt)
      : env_(env), keepDescriptors_(std::move(keepDescriptors)) {}
  Result<std::unique_ptr<Child>> start(Command command) override;

 private:
  Env& env_;
  const std::optional<std::vector<int>> keepDescriptors_;
};

// The real launcher on Env::system(). Stateless and shared by every thread.
Launcher& systemLauncher();

}  // namespace common
