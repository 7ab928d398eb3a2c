#include "tavo-session/session_logger.h"

#include <array>
#include <cstring>
#include <string>

#include "tavo-session/timestamp.h"

namespace tavo_session {

void SessionLogger::setEnabled(bool enabled) {
  common::MutexLock lock(mutex_);
  enabled_.store(enabled, std::memory_order_relaxed);
}

void SessionLogger::setOutput(common::Writer& output) {
  common::MutexLock lock(mutex_);
  output_ = &output;
}

void SessionLogger::printLine(std::string_view message) noexcept {
  constexpr std::size_t kPrefixLength = kTimestampLength + kLogTag.size();
  // The whole line is built before the one write; on the stack when it fits.
  std::array<char, kPrefixLength + kInlineMessage + 1> stackLine;
  std::string heapLine;
  char* line = stackLine.data();
  if (message.size() > kInlineMessage) {
    try {
      heapLine.resize(kPrefixLength + message.size() + 1);
      line = heapLine.data();
    } catch (...) {
      message = message.substr(0, kInlineMessage);
    }
  }
  std::memcpy(line + kTimestampLength, kLogTag.data(), kLogTag.size());
  std::memcpy(line + kPrefixLength, message.data(), message.size());
  line[kPrefixLength + message.size()] = '\n';
  const std::string_view whole(line, kPrefixLength + message.size() + 1);

  common::MutexLock lock(mutex_);
  if (!enabled_.load(std::memory_order_relaxed)) return;
  // The time is taken under the lock so that lines of one logger are in
  // time order.
  formatTimestamp(line, wallClockNow());
  try {
    (void)output_->write(whole);
  } catch (...) {
    // Describing a failed write takes memory that may be missing; the line
    // is lost either way.
  }
}

}  // namespace tavo_session
