#include "tavo-session/session_logger.h"

#include "tavo-session/timestamp.h"

namespace tavo_session {

namespace {
constexpr std::string_view tag = " [tavo-session] ";
}

void SessionLogger::SetEnabled(bool enabled) {
  common::MutexLock lock(mutex_);
  enabled_.store(enabled, std::memory_order_relaxed);
}

void SessionLogger::SetOutput(common::Writer& output) {
  common::MutexLock lock(mutex_);
  output_ = &output;
}

void SessionLogger::PrintLine(std::string_view message) {
  std::string line(timestampLength, '\0');
  line.reserve(timestampLength + tag.size() + message.size() + 1);
  common::MutexLock lock(mutex_);
  if (!enabled_.load(std::memory_order_relaxed)) return;
  // The time is taken under the lock so that lines of one logger are in
  // time order.
  formatTimestamp(line.data(), wallClockNow());
  line += tag;
  line += message;
  line += '\n';
  (void)output_->write(line);
}

}  // namespace tavo_session
