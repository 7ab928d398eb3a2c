#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/sync.h"
#include "tavo-session/metrics_holder.h"
#include "tavo-session/session_logger.h"

namespace tavo_session {

// Samples one process's CPU time and resident memory from /proc. Used by one
// thread at a time.
class processCollector {
 public:
  // Takes one sample. The state behind the recent fraction moves on only
  // when the sample succeeds, so after failures the next fraction covers the
  // whole time since the last good sample.
  //
  // The first sample has no previous one: its fraction is the CPU time since
  // the child started divided by the time since it started, its average
  // over its life so far, which is what a reader of "recent use" expects of
  // a child that has been busy from the start.
  //
  // A process under the same PID with another start time is not the child
  // (the PID was reused after the reap): that sample fails.
  common::Result<MetricsDTO> Collect();

 private:
  friend common::Result<processCollector> newProcessCollector(pid_t pid, const std::string& root);
  processCollector(pid_t pid, std::string root, std::int64_t startTimeMilliseconds,
                   std::uint64_t startTicks)
      : process_(pid), root_(std::move(root)), startTime_(startTimeMilliseconds), startTicks_(startTicks) {}

  pid_t process_;
  std::string root_;  // "/" normally; a fixture directory in tests
  std::int64_t startTime_;  // milliseconds since the epoch
  std::uint64_t startTicks_;  // the child's start in clock ticks after boot
  std::optional<common::Clock::time_point> lastCollectionTime_;
  double lastCPUTotalSeconds_ = 0;
};

// Looks the process up below `root` and reads its start time once.
// Errors: "Unable to construct process collector: " and the cause when there
// is no such process, "Unable to obtain process creation time: " and the
// cause when its stat cannot be read.
common::Result<processCollector> newProcessCollector(pid_t pid, const std::string& root = "/");

// The sampling task: takes a sample at once and then one per `interval` (a
// late sample delays the next tick but never causes a burst), storing each
// good one in `holder`, until `ctx` is done. Ends early, leaving the holder
// empty, when the process cannot be looked up at the start.
void processMonitor(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                    std::chrono::nanoseconds interval, metricsHolder& holder, pid_t pid,
                    const std::string& root = "/");

}  // namespace tavo_session
