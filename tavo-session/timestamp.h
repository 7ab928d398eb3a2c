#pragma once

#include <time.h>

#include <cstddef>

namespace tavo_session {

// "YYYY/MM/DD hh:mm:ss.nnnnnnnnn": the UTC time of log lines and stamped lines.
inline constexpr std::size_t kTimestampLength = 29;

// The current wall-clock time.
timespec wallClockNow() noexcept;

// Writes the time in the form above into out[0, timestampLength).
void formatTimestamp(char* out, const timespec& time) noexcept;

// formatTimestamp for a stream of mostly increasing times: the calendar part
// is computed once per second and reused, leaving nine digits per call.
// Not thread-safe; give each thread its own.
class TimestampFormatter {
 public:
  void format(char* out, const timespec& time) noexcept;

 private:
  time_t second_ = 0;
  bool valid_ = false;
  char prefix_[20] = {};  // "YYYY/MM/DD hh:mm:ss."
};

}  // namespace tavo_session
