#pragma once

#include <atomic>
#include <chrono>

namespace common {

// Where the code that waits for a moment (the event loop and the tasks it
// drives: the idle watcher, the stopper's grace, the usage sampler's ticks,
// the HTTP shutdown's limit) reads the time: the system's monotonic clock in
// the programs, a clock that moves only when told in their unit tests, so
// those neither sleep nor depend on the machine's load. Thread-safe.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic: never goes back.
  virtual time_point now() const noexcept = 0;

  // The time since the machine booted, on the clock in which /proc counts
  // a process's start (CLOCK_BOOTTIME, which also runs while suspended).
  virtual duration sinceBoot() const noexcept = 0;

  // std::chrono::steady_clock; shared by every thread.
  static Clock& system();
};

// A clock that stands still until `advance` moves it. Its epoch is when its
// machine booted; by default it starts a year after that, so that moments
// before the start can still be written.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(time_point start) : nanoseconds_(start.time_since_epoch().count()) {}

  time_point now() const noexcept override { return time_point(duration(nanoseconds_.load())); }
  duration sinceBoot() const noexcept override { return duration(nanoseconds_.load()); }
  void advance(duration span) noexcept { nanoseconds_.fetch_add(span.count()); }

 private:
  std::atomic<duration::rep> nanoseconds_{std::chrono::duration_cast<duration>(
                                              std::chrono::hours(24 * 365))
                                              .count()};
};

}  // namespace common
