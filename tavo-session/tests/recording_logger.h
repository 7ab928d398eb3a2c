#pragma once

// A Logger for unit tests that keeps every line in memory. Thread-safe.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "tavo-session/session_logger.h"

namespace tavo_session::testing {

class RecordingLogger final : public Logger {
 public:
  void setEnabled(bool) override {}
  void setOutput(common::Writer&) override {}
  bool enabled() const override { return true; }
  void printLine(std::string_view message) override {
    common::MutexLock lock(mutex_);
    lines_.emplace_back(message);
    changed_.notifyAll();
  }

  std::vector<std::string> lines() const {
    common::MutexLock lock(mutex_);
    return lines_;
  }
  int count(std::string_view line) const {
    common::MutexLock lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Whether `line` has been logged, waiting for it (written by another
  // thread) up to `limit`.
  bool waitFor(std::string_view line, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    common::MutexLock lock(mutex_);
    while (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) {
      if (!changed_.waitUntil(mutex_, deadline)) {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
      }
    }
    return true;
  }

 private:
  mutable common::Mutex mutex_;
  mutable common::CondVar changed_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace tavo_session::testing
