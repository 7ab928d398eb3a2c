#include "tavo-session/process_monitor.h"

#include <signal.h>
#include <sys/stat.h>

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

std::int64_t wallSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

common::Result<ProcessCollector> newProcessCollector(pid_t pid, const std::string& root,
                                                     const common::Clock& clock) {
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
  return ProcessCollector(pid, root, startSeconds * 1000, stat->starttime, clock);
}

common::Result<MetricsDto> ProcessCollector::collect() {
  auto wallNow = std::chrono::system_clock::now();
  auto now = clock_->now();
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
    elapsed = std::chrono::duration<double>(clock_->sinceBoot()).count() -
              static_cast<double>(startTicks_) / kClockTicksPerSecond;
  }
  lastCollectionTime_ = now;
  lastCPUTotalSeconds_ = cpuSeconds;

  MetricsDto record;
  record.startTimeSeconds = startTime_ / 1000;
  record.measurementTimeSeconds = wallSeconds(wallNow);
  record.cpuTotalSeconds = cpuSeconds;
  record.cpuRecentFractionUsed = elapsed > 0 ? used / elapsed : 0;
  record.residentMemoryBytes = statm->resident * pageSize();
  return record;
}

ProcessMonitor::ProcessMonitor(const common::CancelContext& ctx, Logger& logger, Logger& debug,
                               std::chrono::nanoseconds interval, MetricsHolder& holder,
                               const common::Clock& clock, std::string root)
    : ctx_(ctx), logger_(logger), debug_(debug),
      // The command line guarantees at least a second; a period of zero
      // would divide by zero below.
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::seconds(1)),
      holder_(holder), clock_(clock), root_(std::move(root)) {}

void ProcessMonitor::start(pid_t pid) noexcept {
  if (started_) return;
  started_ = true;
  debug_.printf("Starting monitor ...");
  // Ticks fall on a grid from here. A tick beyond the clock's range never
  // comes: the first sample is then the only one.
  tickerStart_ = clock_.now();
  nextTick_ = common::deadlineAfter(tickerStart_, interval_);
  // Reading /proc takes memory; when there is none, the look-up fails like
  // any other.
  try {
    auto created = newProcessCollector(pid, root_, clock_);
    if (!created) {
      logger_.printf("Unable to initialize process collector: {}", created.error().message());
      ended_ = true;
      return;
    }
    collector_.emplace(std::move(created).value());
  } catch (...) {
    logger_.printf("Unable to initialize process collector: {}", common::currentExceptionText());
    ended_ = true;
    return;
  }
  sample();
}

std::optional<common::Clock::time_point> ProcessMonitor::deadline() const noexcept {
  if (!started_ || ended_) return std::nullopt;
  return nextTick_;
}

void ProcessMonitor::step(common::Clock::time_point now) noexcept {
  if (!started_ || ended_) return;
  if (ctx_.cancelled()) {
    ended_ = true;
    return;
  }
  if (!nextTick_ || now < *nextTick_) return;
  // The next tick is the first on the grid after this one came due; if the
  // sample takes past it, that tick waits and comes at the next turn, and
  // the ticks missed meanwhile are dropped.
  const auto periods = (now - tickerStart_) / interval_ + 1;
  nextTick_ = common::deadlineAfter(tickerStart_, common::saturatingMultiply(interval_, periods));
  sample();
}

void ProcessMonitor::sample() noexcept {
  debug_.printf("Obtaining process metrics ...");
  // Reading /proc takes memory; when there is none, that sample fails like
  // any other, and sampling goes on.
  try {
    auto record = collector_->collect();
    if (record) {
      debug_.printf("Current process metrics: {}", *record);
      holder_.set(*record);
    } else {
      logger_.printf("Unable to obtain process metrics: {}", record.error().message());
    }
  } catch (...) {
    logger_.printf("Unable to obtain process metrics: {}", common::currentExceptionText());
  }
}

}  // namespace tavo_session
