#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/child.h"
#include "common/env.h"
#include "common/error.h"

namespace common {

// A start that a Launcher prepared on one thread, for another to make.
class PendingStart {
 public:
  virtual ~PendingStart() = default;
  // Creates the child and waits for its exec, on the thread that the
  // child's parent-death signal is to be bound to. Once only.
  virtual Result<std::unique_ptr<Child>> spawn() = 0;
};

// Starts children. Each program's run takes one instead of calling `start`
// itself, so that a test can record what would be started, or make the start
// fail, without the operating system's help.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // As common::start.
  virtual Result<std::unique_ptr<Child>> start(Command command) = 0;
  // The start in two steps (common::prepareStart): what takes memory now,
  // on the calling thread; the child's creation at PendingStart::spawn. By
  // default all of it happens at the spawn, as `start`.
  virtual Result<std::unique_ptr<PendingStart>> prepare(Command command);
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
  // The spawn takes no memory unless the start fails.
  Result<std::unique_ptr<PendingStart>> prepare(Command command) override;

 private:
  Env& env_;
  const std::optional<std::vector<int>> keepDescriptors_;
};

// The real launcher on Env::system(). Stateless and shared by every thread.
Launcher& systemLauncher();

}  // namespace common
