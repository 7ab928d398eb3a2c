#include "tavo-session/process_monitor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/event_loop.h"
#include "tavo-session/procfs.h"
#include "tests/support/scratch_directory.h"

namespace tavo_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixtureRoot = TAVO_SESSION_TESTDATA;

// Above the kernel's limit for process IDs, so no process ever has it.
constexpr pid_t kNoSuchPid = 99'999'999;

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A logger that keeps its lines; safe to read once the writers have ended.
struct CapturedLogger {
  common::StringWriter output;
  SessionLogger logger{output, true};
  const std::string& text() const { return output.text(); }
};

// A copy of the fixture tree that a test may change.
class ScratchRoot : public testsupport::ScratchDirectory {
 public:
  ScratchRoot() : ScratchDirectory("monitor-root") {
    fs::copy(kFixtureRoot + "/proc", *this / "proc", fs::copy_options::recursive);
  }
};

// A forked child that runs `body` and dies with the test.
class ForkedChild {
 public:
  template <typename Body>
  explicit ForkedChild(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      ::_exit(0);
    }
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(ProcessCollectorTest, SamplesFixtureFigures) {
  auto collector = newProcessCollector(100, kFixtureRoot);
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  auto before = std::chrono::system_clock::now();
  auto first = collector->collect();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // btime 1700000000 plus 12345 ticks, the remainder dropped.
  EXPECT_EQ(first->startTimeSeconds, 1700000123);
  EXPECT_EQ(first->idleExpiryTimeSeconds, 0);
  EXPECT_DOUBLE_EQ(first->cpuTotalSeconds, 3.07);
  EXPECT_EQ(first->residentMemoryBytes, 300 * pageSize());
  EXPECT_NEAR(static_cast<double>(first->measurementTimeSeconds),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      before.time_since_epoch()).count()),
              1);
  EXPECT_GE(first->cpuRecentFractionUsed, 0);
  // The fixture does not change: no CPU used since the first sample.
  auto second = collector->collect();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->cpuRecentFractionUsed, 0);
}

TEST(ProcessCollectorTest, ReportsEachFailureWithItsStep) {
  struct Case {
    pid_t pid;
    std::string constructError;  // empty: construction succeeds
    const char* collectError;
  };
  // The fixture lacks this live process, as a /proc that is not mounted or
  // belongs to another PID namespace would: the failed read is the cause.
  const pid_t live = ::getpid();
  const Case cases[] = {
      {0, "Unable to construct process collector: process does not exist", nullptr},
      {-5, "Unable to construct process collector: process does not exist", nullptr},
      {kNoSuchPid, "Unable to construct process collector: process does not exist", nullptr},
      {live,
       "Unable to construct process collector: stat " + kFixtureRoot + "/proc/" + std::to_string(live) +
           ": no such file or directory",
       nullptr},
      {104, "Unable to obtain process creation time: ", nullptr},
      {105, "", "Unable to measure process memory: malformed statm"},
      {106, "", "Unable to measure process memory: malformed statm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pid " + std::to_string(c.pid));
    auto collector = newProcessCollector(c.pid, kFixtureRoot);
    if (!c.constructError.empty()) {
      ASSERT_FALSE(collector.ok());
      EXPECT_TRUE(startsWith(collector.error().message(), c.constructError)) << collector.error().message();
      continue;
    }
    ASSERT_TRUE(collector.ok()) << collector.error().message();
    auto sample = collector->collect();
    ASSERT_FALSE(sample.ok());
    EXPECT_TRUE(startsWith(sample.error().message(), c.collectError)) << sample.error().message();
  }
}

// A failed sample must not move the baseline of the recent fraction: the
// next good sample covers all the time since the last good one.
TEST(ProcessCollectorTest, FailedSamplesKeepTheBaseline) {
  ScratchRoot root;
  const std::string stat100 = root.path() + "/proc/100/stat";
  std::string original;
  std::getline(std::ifstream(stat100), original);
  common::ManualClock clock;
  auto collector = newProcessCollector(100, root.path(), clock);
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  ASSERT_TRUE(collector->collect().ok());

  clock.advance(500ms);
  root.write("proc/100/stat", "100 (sleep) S 1 2 3\n");
  auto timing = collector->collect();
  ASSERT_FALSE(timing.ok());
  EXPECT_TRUE(startsWith(timing.error().message(), "Unable to measure process timing: "))
      << timing.error().message();

  // utime 250 -> 450 ticks: two more CPU seconds; the memory read fails.
  std::string busier = original;
  busier.replace(busier.find(" 250 50 "), 8, " 450 50 ");
  root.write("proc/100/stat", busier + "\n");
  root.write("proc/100/statm", "1 2\n");
  clock.advance(500ms);
  ASSERT_FALSE(collector->collect().ok());

  clock.advance(3s);
  root.write("proc/100/statm", "2000 300 100 5 0 123 0\n");
  auto last = collector->collect();
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_DOUBLE_EQ(last->cpuTotalSeconds, 5.07);
  // Two CPU seconds over the four seconds since the last good sample.
  EXPECT_DOUBLE_EQ(last->cpuRecentFractionUsed, 0.5);
}

// A PID that the kernel handed on after the reap belongs to a process with
// another start time; its figures are not the child's.
TEST(ProcessCollectorTest, ReusedPidIsNotSampled) {
  ScratchRoot root;
  auto collector = newProcessCollector(100, root.path());
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  ASSERT_TRUE(collector->collect().ok());
  std::string stat;
  std::getline(std::ifstream(root.path() + "/proc/100/stat"), stat);
  stat.replace(stat.find(" 12345 "), 7, " 12346 ");
  root.write("proc/100/stat", stat + "\n");
  auto sample = collector->collect();
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error().message(), "Unable to measure process timing: process 100 has ended");
}

// The recent fraction is the CPU time used between two samples over the
// time between them, by the collector's clock: 1 for a child that keeps one
// CPU busy, 2 for two. The first sample has no previous one and takes the
// child's whole life instead: its CPU total (3.07 s in the fixture) over the
// time since its start (12345 ticks, 123.45 s, after boot).
TEST(ProcessCollectorTest, RecentFractionIsTheCPUTimeUsedOverTheTimeBetweenSamples) {
  struct Case {
    const char* name;
    int ticksUsed;  // utime added between the samples, 100 per CPU second
    std::chrono::milliseconds between;
    double fraction;
  };
  const Case cases[] = {
      {"idle", 0, 2000ms, 0.0},
      {"one busy CPU", 200, 2000ms, 1.0},
      {"two busy CPUs", 400, 2000ms, 2.0},
      {"half a CPU", 25, 500ms, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    std::string stat;
    std::getline(std::ifstream(root.path() + "/proc/100/stat"), stat);
    // Two seconds after the child started.
    common::ManualClock clock(common::Clock::time_point(12345ms * 10 + 2s));
    auto collector = newProcessCollector(100, root.path(), clock);
    ASSERT_TRUE(collector.ok()) << collector.error().message();
    auto first = collector->collect();
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_NEAR(first->cpuRecentFractionUsed, 3.07 / 2.0, 1e-9);

    stat.replace(stat.find(" 250 50 "), 8, " " + std::to_string(250 + c.ticksUsed) + " 50 ");
    root.write("proc/100/stat", stat + "\n");
    clock.advance(c.between);
    auto second = collector->collect();
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_DOUBLE_EQ(second->cpuTotalSeconds, 3.07 + c.ticksUsed / 100.0);
    EXPECT_NEAR(second->cpuRecentFractionUsed, c.fraction, 1e-12);
  }
}

// The usage monitor on an event loop whose clock moves only when the test
// says: its ticks hold to the nanosecond, and no test sleeps.
class ProcessMonitorTest : public ::testing::Test {
 protected:
  void start(pid_t pid, std::chrono::nanoseconds interval, const std::string& root = kFixtureRoot) {
    monitor_.emplace(ctx, logger.logger, debug.logger, interval, holder, clock, root);
    ASSERT_TRUE(loop_->add(*monitor_).ok());
    monitor_->start(pid);
  }
  void turn() { loop_->turn(common::Clock::duration::zero()); }
  // How many samples were taken so far.
  std::size_t samples() const { return count(debug.text(), "] Obtaining process metrics ...\n"); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++found;
    return found;
  }
  const ProcessMonitor& monitor() const { return *monitor_; }

  CapturedLogger logger, debug;
  DefaultMetricsHolder holder;
  common::CancelContext ctx;
  common::ManualClock clock;
  std::unique_ptr<common::EventLoop> loop_ = std::move(common::EventLoop::create(clock)).value();

 private:
  std::optional<ProcessMonitor> monitor_;
};

TEST_F(ProcessMonitorTest, SamplesAtOnceAndStopsWhenCancelled) {
  start(100, 10s);
  EXPECT_EQ(samples(), 1u) << "the first sample is taken at once";
  MetricsDto record = holder.get();
  EXPECT_EQ(record.startTimeSeconds, 1700000123);
  EXPECT_DOUBLE_EQ(record.cpuTotalSeconds, 3.07);
  EXPECT_EQ(monitor().deadline(), clock.now() + 10s);

  ctx.cancel();
  turn();
  EXPECT_TRUE(monitor().ended());
  EXPECT_EQ(monitor().deadline(), std::nullopt);
  clock.advance(10s);
  turn();
  EXPECT_EQ(samples(), 1u) << "no sample after the cancellation";

  EXPECT_EQ(logger.text(), "");
  EXPECT_NE(debug.text().find("[tavo-session] Starting monitor ...\n"), std::string::npos);
  EXPECT_NE(debug.text().find("[tavo-session] Current process metrics: {StartTimeSeconds:1700000123 "
                              "MeasurementTimeSeconds:" +
                              std::to_string(record.measurementTimeSeconds) +
                              " IdleExpiryTimeSeconds:0 CPUTotalSeconds:3.07 CPURecentFractionUsed:"),
            std::string::npos)
      << debug.text();
}

TEST_F(ProcessMonitorTest, MissingProcessEndsTheTaskWithEmptyHolder) {
  // Ends by itself: nothing cancels it.
  start(kNoSuchPid, 1s);
  EXPECT_TRUE(monitor().ended());
  EXPECT_EQ(monitor().deadline(), std::nullopt);
  EXPECT_EQ(holder.get(), MetricsDto{});
  EXPECT_NE(logger.text().find("] Unable to initialize process collector: Unable to construct process "
                               "collector: process does not exist\n"),
            std::string::npos)
      << logger.text();
}

// After the child is reaped every sample fails, once per interval, and the
// holder keeps the last good one.
TEST_F(ProcessMonitorTest, ReapedChildKeepsLastGoodSample) {
  ForkedChild child([] { ::pause(); });
  start(child.pid(), 200ms, "/");
  const MetricsDto good = holder.get();
  EXPECT_GT(good.startTimeSeconds, 0);
  EXPECT_GT(good.residentMemoryBytes, 0u);
  ::kill(child.pid(), SIGKILL);
  child.reap();

  const std::string failure = "] Unable to obtain process metrics: Unable to measure process timing: ";
  for (std::size_t interval = 1; interval <= 3; ++interval) {
    clock.advance(200ms - 1ns);
    turn();
    EXPECT_EQ(count(logger.text(), failure), interval - 1) << "a sample before its tick";
    clock.advance(1ns);
    turn();
    turn();
    EXPECT_EQ(count(logger.text(), failure), interval) << logger.text();
  }
  EXPECT_FALSE(monitor().ended()) << "the monitor goes on until the session ends";
  EXPECT_EQ(holder.get(), good);
}

// A sample that takes longer than several intervals (here the loop's turn,
// held from the tick at 200 ms to 900 ms) is followed by one prompt sample,
// not by one per missed tick, and the ticks keep to their grid.
TEST_F(ProcessMonitorTest, SlowSampleDoesNotCauseABurst) {
  const common::Clock::time_point begun = clock.now();
  start(100, 200ms);
  EXPECT_EQ(samples(), 1u);
  clock.advance(200ms);
  turn();
  EXPECT_EQ(samples(), 2u);
  clock.advance(700ms);  // the ticks at 400, 600 and 800 ms pass meanwhile
  for (int i = 0; i < 5; ++i) turn();
  EXPECT_EQ(samples(), 3u) << "one prompt sample for the missed ticks";
  EXPECT_EQ(monitor().deadline(), begun + 1000ms);
  clock.advance(100ms - 1ns);
  turn();
  EXPECT_EQ(samples(), 3u);
  clock.advance(1ns);
  turn();
  EXPECT_EQ(samples(), 4u) << "the next one keeps to the grid: at 1000 ms";
  EXPECT_EQ(logger.text(), "");
}

}  // namespace
}  // namespace tavo_session
