#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/writer.h"

namespace tavo_session::test_support {

// Records every write separately, so a line split over two writes shows.
// Safe to write from several threads.
class WriteRecorder final : public common::Writer {
 public:
  common::Status write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

}  // namespace tavo_session::test_support
