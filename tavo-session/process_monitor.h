#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/sync.h"
#include "tavo-session/metrics_holder.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// Samples one process's CPU time and resident memory from /proc. Used by one
// thread at a time.
class ProcessCollector {
 public:
  // Takes one sample. The state behind the recent fraction moves on only
  // when the sample succeeds, so after failures the next fraction covers the
  // whole time since the last good sample, by the collector's clock.
  //
  // The first sample has no previous one: its fraction is the CPU time since
  // the child started divided by the time since it started, its average
  // over its life so far, which is what a reader of "recent use" expects of
  // a child that has been busy from the start.
  //
  // A process under the same PID with another start time is not the child
  // (the PID was reused after the reap): that sample fails.
  common::Result<MetricsDto> collect();

 private:
  friend common::Result<ProcessCollector> newProcessCollector(pid_t pid, const std::string& root,
                                                              const common::Clock& clock);
  ProcessCollector(pid_t pid, std::string root, std::int64_t startTimeMilliseconds,
                   std::uint64_t startTicks, const common::Clock& clock)
      : process_(pid), root_(std::move(root)), startTime_(startTimeMilliseconds),
        startTicks_(startTicks), clock_(&clock) {}

  pid_t process_;
  std::string root_;  // "/" normally; a fixture directory in tests
  std::int64_t startTime_;  // milliseconds since the epoch
  std::uint64_t startTicks_;  // the child's start in clock ticks after boot
  const common::Clock* clock_;
  std::optional<common::Clock::time_point> lastCollectionTime_;
  double lastCPUTotalSeconds_ = 0;
};

// Looks the process up below `root` and reads its start time once.
// Errors: "Unable to construct process collector: " and the cause when there
// is no such process, "Unable to obtain process creation time: " and the
// cause when its stat cannot be read.
common::Result<ProcessCollector> newProcessCollector(
    pid_t pid, const std::string& root = "/", const common::Clock& clock = common::Clock::system());

// The usage monitor (`processMonitor`), a task of the session's event loop:
// once started it takes a sample at once and then one per `interval` by
// `clock`, on a grid from its start (a late sample delays the next tick but
// never causes a burst: the ticks missed meanwhile are dropped), storing
// each good one in `holder`, until `ctx` is done. It ends early, leaving the
// holder empty, when the process cannot be looked up at the start.
//
// The loop must be told of the cancellation (subscribe it to `ctx.done()`).
class ProcessMonitor final : public common::EventLoop::Task {
 public:
  ProcessMonitor(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                 std::chrono::nanoseconds interval, MetricsHolder& holder,
                 const common::Clock& clock, std::string root = "/");

  // The start, once the child runs: logs "Starting monitor ...", starts the
  // ticker (its first tick one interval from now), makes the sampler and
  // takes the first sample.
  void start(pid_t pid) noexcept;

  void step(common::Clock::time_point now) noexcept override;
  std::optional<common::Clock::time_point> deadline() const noexcept override;

  // Whether the task has ended: cancelled, or unable to make its sampler.
  bool ended() const noexcept { return ended_; }

 private:
  void sample() noexcept;

  const common::CancelContext& ctx_;
  Logger& logger_;
  Logger& debug_;
  std::chrono::nanoseconds interval_;
  MetricsHolder& holder_;
  const common::Clock& clock_;
  const std::string root_;
  std::optional<ProcessCollector> collector_;
  common::Clock::time_point tickerStart_{};
  std::optional<common::Clock::time_point> nextTick_;  // nullopt: beyond the clock's range
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace tavo_session
