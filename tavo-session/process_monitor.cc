#include "tavo-session/process_monitor.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <optional>

#include "common/saturating_time.h"
#include "tavo-session/procfs.h"

namespace tavo_session {
namespace {

std::string procRoot(const std::string& root) {
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/proc";
}

// Seconds since boot on the clock that /proc/PID/stat's starttime counts in.
double secondsSinceBoot() {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::int64_t wallSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

common::Result<processCollector> newProcessCollector(pid_t pid, const std::string& root) {
  std::string proc = procRoot(root);
  if (pid <= 0) {
    return common::Error::wrap("Unable to construct process collector: ",
                               common::Error("process does not exist"));
  }
  struct stat info {};
  std::string directory = proc + "/" + std::to_string(pid);
  if (::stat(directory.c_str(), &info) != 0) {
    // A missing directory means a missing process only when the kernel
    // agrees; otherwise /proc itself is missing or not the process's own
    // (not mounted, or from another PID namespace), and the failed read is
    // what to report.
    const int error = errno;
    const bool gone = error == ENOENT && ::kill(pid, 0) != 0 && errno == ESRCH;
    common::Error cause = gone ? common::Error("process does not exist")
                               : common::Error::fromErrno(error, "stat " + directory);
    return common::Error::wrap("Unable to construct process collector: ", std::move(cause));
  }
  auto stat = readProcStat(pid, proc);
  if (!stat) return common::Error::wrap("Unable to obtain process creation time: ", std::move(stat).error());
  std::int64_t startSeconds = startTimeSeconds(*stat, bootTimeSeconds(root));
  return processCollector(pid, root, startSeconds * 1000, stat->starttime);
}

common::Result<MetricsDTO> processCollector::Collect() {
  auto wallNow = std::chrono::system_clock::now();
  auto now = common::Clock::now();
  std::string proc = procRoot(root_);

  auto stat = readProcStat(process_, proc);
  if (!stat) return common::Error::wrap("Unable to measure process timing: ", std::move(stat).error());
  // Once the child has been reaped its PID may be handed to a stranger; a
  // different start time gives that away.
  if (stat->starttime != startTicks_) {
    return common::Error::wrap("Unable to measure process timing: ",
                               common::Error("process " + std::to_string(process_) + " has ended"));
  }
  double cpuSeconds = stat->cpuSeconds();

  auto statm = readProcStatm(process_, proc);
  if (!statm) return common::Error::wrap("Unable to measure process memory: ", std::move(statm).error());

  double used = cpuSeconds;
  double elapsed;
  if (lastCollectionTime_) {
    used = cpuSeconds - lastCPUTotalSeconds_;
    elapsed = std::chrono::duration<double>(now - *lastCollectionTime_).count();
  } else {
    // The child's age, measured in the kernel's own since-boot clock: it
    // has the tick resolution that the whole-second start time lacks.
    elapsed = secondsSinceBoot() - static_cast<double>(startTicks_) / clockTicksPerSecond;
  }
  lastCollectionTime_ = now;
  lastCPUTotalSeconds_ = cpuSeconds;

  MetricsDTO record;
  record.StartTimeSeconds = startTime_ / 1000;
  record.MeasurementTimeSeconds = wallSeconds(wallNow);
  record.CPUTotalSeconds = cpuSeconds;
  record.CPURecentFractionUsed = elapsed > 0 ? used / elapsed : 0;
  record.ResidentMemoryBytes = statm->resident * pageSize();
  return record;
}

void processMonitor(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                    std::chrono::nanoseconds interval, metricsHolder& holder, pid_t pid,
                    const std::string& root) {
  debug.Printf("Starting monitor ...");
  // Ticks fall on a grid from here; one that is due while a sample runs is
  // taken right after it, and the ones missed meanwhile are dropped.
  // The command line guarantees at least a second; a period of zero would
  // divide by zero below.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  // A tick beyond the clock's range never comes: the first sample is then
  // the only one.
  const auto tickerStart = common::Clock::now();
  auto nextTick = common::deadlineAfter(tickerStart, interval);

  // Reading /proc takes memory; when there is none, that sample (or the
  // look-up) fails like any other, and sampling goes on.
  std::optional<processCollector> collector;
  try {
    auto created = newProcessCollector(pid, root);
    if (!created) {
      logger.Printf("Unable to initialize process collector: {}", created.error().message());
      return;
    }
    collector.emplace(std::move(created).value());
  } catch (...) {
    logger.Printf("Unable to initialize process collector: {}", common::currentExceptionText());
    return;
  }
  for (;;) {
    debug.Printf("Obtaining process metrics ...");
    try {
      auto record = collector->Collect();
      if (record) {
        debug.Printf("Current process metrics: {}", *record);
        holder.Set(*record);
      } else {
        logger.Printf("Unable to obtain process metrics: {}", record.error().message());
      }
    } catch (...) {
      logger.Printf("Unable to obtain process metrics: {}", common::currentExceptionText());
    }
    if (!nextTick) {
      ctx.done().wait();
      return;
    }
    if (ctx.done().waitUntil(*nextTick)) return;
    auto periods = (common::Clock::now() - tickerStart) / interval + 1;
    nextTick = common::deadlineAfter(tickerStart, common::saturatingMultiply(interval, periods));
  }
}

}  // namespace tavo_session
