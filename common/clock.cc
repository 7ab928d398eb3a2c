/*
 * Implements Clock::system() as one function-local static SystemClock: its now() reads
 * std::chrono::steady_clock and its sinceBoot() reads CLOCK_BOOTTIME.
 */
#include "common/clock.h"

#include <time.h>

namespace common {
namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const noexcept override { return std::chrono::steady_clock::now(); }
  duration sinceBoot() const noexcept override {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // The seconds and nanoseconds of the timespec are added together, then converted to Clock's
    // duration.
    return std::chrono::duration_cast<duration>(std::chrono::seconds(now.tv_sec) +
                                                std::chrono::nanoseconds(now.tv_nsec));
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace common
