#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/writer.h"

namespace tavo_session::test_support {

// Records every write separately, so a line split over two writes shows.
// Safe to write from several threads.
class WriteRecorder final : public common::Writer {
 public:
  common::Status write(std::string_view bytes) override {
    common::MutexLock lock(mutex_);
    writes_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes() const {
    common::MutexLock lock(mutex_);
    return writes_;
  }

 private:
  mutable common::Mutex mutex_;
  std::vector<std::string> writes_ GUARDED_BY(mutex_);
};

}  // namespace tavo_session::test_support
