#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/launcher.h"
#include "common/mutex.h"

namespace test_support {

// A launcher that records every command it is asked to start, then refuses
// it with `refusal` when one is given, or starts it for real otherwise.
// Thread-safe.
class RecordingLauncher final : public common::Launcher {
 public:
  explicit RecordingLauncher(std::optional<common::Error> refusal = std::nullopt)
      : refusal_(std::move(refusal)) {}

  common::Result<std::unique_ptr<common::Child>> start(common::Command command) override {
    {
      common::MutexLock lock(mutex_);
      commands_.push_back(command);
    }
    if (refusal_) return *refusal_;
    return common::start(std::move(command));
  }

  std::vector<common::Command> commands() const {
    common::MutexLock lock(mutex_);
    return commands_;
  }

 private:
  const std::optional<common::Error> refusal_;
  mutable common::Mutex mutex_;
  std::vector<common::Command> commands_ GUARDED_BY(mutex_);
};

}  // namespace test_support
