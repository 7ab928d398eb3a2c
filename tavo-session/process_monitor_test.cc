#include "tavo-session/process_monitor.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/mutex.h"
#include "common/unique_fd.h"
#include "tavo-session/procfs.h"
#include "tests/support/scratch_directory.h"

namespace tavo_session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string fixtureRoot = TAVO_SESSION_TESTDATA;

// Above the kernel's limit for process IDs, so no process ever has it.
constexpr pid_t noSuchPid = 99'999'999;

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
    fs::copy(fixtureRoot + "/proc", *this / "proc", fs::copy_options::recursive);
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

std::atomic<unsigned long> spins{0};

[[noreturn]] void spin() {
  for (;;) spins.fetch_add(1, std::memory_order_relaxed);
}

TEST(ProcessCollectorTest, SamplesFixtureFigures) {
  auto collector = newProcessCollector(100, fixtureRoot);
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  auto before = std::chrono::system_clock::now();
  auto first = collector->Collect();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // btime 1700000000 plus 12345 ticks, the remainder dropped.
  EXPECT_EQ(first->StartTimeSeconds, 1700000123);
  EXPECT_EQ(first->IdleExpiryTimeSeconds, 0);
  EXPECT_DOUBLE_EQ(first->CPUTotalSeconds, 3.07);
  EXPECT_EQ(first->ResidentMemoryBytes, 300 * pageSize());
  EXPECT_NEAR(static_cast<double>(first->MeasurementTimeSeconds),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      before.time_since_epoch()).count()),
              1);
  EXPECT_GE(first->CPURecentFractionUsed, 0);
  // The fixture does not change: no CPU used since the first sample.
  auto second = collector->Collect();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->CPURecentFractionUsed, 0);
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
      {noSuchPid, "Unable to construct process collector: process does not exist", nullptr},
      {live,
       "Unable to construct process collector: stat " + fixtureRoot + "/proc/" + std::to_string(live) +
           ": no such file or directory",
       nullptr},
      {104, "Unable to obtain process creation time: ", nullptr},
      {105, "", "Unable to measure process memory: malformed statm"},
      {106, "", "Unable to measure process memory: malformed statm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pid " + std::to_string(c.pid));
    auto collector = newProcessCollector(c.pid, fixtureRoot);
    if (!c.constructError.empty()) {
      ASSERT_FALSE(collector.ok());
      EXPECT_TRUE(startsWith(collector.error().message(), c.constructError)) << collector.error().message();
      continue;
    }
    ASSERT_TRUE(collector.ok()) << collector.error().message();
    auto sample = collector->Collect();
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
  auto collector = newProcessCollector(100, root.path());
  ASSERT_TRUE(collector.ok()) << collector.error().message();

  auto beforeFirst = common::Clock::now();
  ASSERT_TRUE(collector->Collect().ok());
  auto afterFirst = common::Clock::now();

  root.write("proc/100/stat", "100 (sleep) S 1 2 3\n");
  auto timing = collector->Collect();
  ASSERT_FALSE(timing.ok());
  EXPECT_TRUE(startsWith(timing.error().message(), "Unable to measure process timing: "))
      << timing.error().message();

  // utime 250 -> 450 ticks: two more CPU seconds; the memory read fails.
  std::string busier = original;
  busier.replace(busier.find(" 250 50 "), 8, " 450 50 ");
  root.write("proc/100/stat", busier + "\n");
  root.write("proc/100/statm", "1 2\n");
  ASSERT_FALSE(collector->Collect().ok());

  std::this_thread::sleep_for(200ms);
  root.write("proc/100/statm", "2000 300 100 5 0 123 0\n");
  auto beforeLast = common::Clock::now();
  auto last = collector->Collect();
  auto afterLast = common::Clock::now();
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_DOUBLE_EQ(last->CPUTotalSeconds, 5.07);
  double longest = std::chrono::duration<double>(afterLast - beforeFirst).count();
  double shortest = std::chrono::duration<double>(beforeLast - afterFirst).count();
  EXPECT_GE(last->CPURecentFractionUsed, 2.0 / longest);
  EXPECT_LE(last->CPURecentFractionUsed, 2.0 / shortest);
}

// A PID that the kernel handed on after the reap belongs to a process with
// another start time; its figures are not the child's.
TEST(ProcessCollectorTest, ReusedPidIsNotSampled) {
  ScratchRoot root;
  auto collector = newProcessCollector(100, root.path());
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  ASSERT_TRUE(collector->Collect().ok());
  std::string stat;
  std::getline(std::ifstream(root.path() + "/proc/100/stat"), stat);
  stat.replace(stat.find(" 12345 "), 7, " 12346 ");
  root.write("proc/100/stat", stat + "\n");
  auto sample = collector->Collect();
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error().message(), "Unable to measure process timing: process 100 has ended");
}

struct BusyCase {
  int threads;
  double low, high;
};

class BusyChildTest : public ::testing::TestWithParam<BusyCase> {};

// A child busy since it started shows its load in the first sample already,
// and in the following ones.
TEST_P(BusyChildTest, RecentFractionCountsBusyThreads) {
  const BusyCase& c = GetParam();
  if (std::thread::hardware_concurrency() < static_cast<unsigned>(c.threads)) {
    GTEST_SKIP() << "needs " << c.threads << " CPUs";
  }
  ForkedChild child([&] {
    if (c.threads == 0) ::pause();
    // Where allowed (as root), outweigh whatever else keeps the machine
    // busy, so the threads get the CPUs they ask for.
    (void)::setpriority(PRIO_PROCESS, 0, -20);
    for (int i = 1; i < c.threads; ++i) std::thread(spin).detach();
    spin();
  });
  std::this_thread::sleep_for(500ms);
  auto collector = newProcessCollector(child.pid());
  ASSERT_TRUE(collector.ok()) << collector.error().message();
  auto first = collector->Collect();
  auto afterFirst = common::Clock::now();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_GT(first->CPURecentFractionUsed, c.low);
  EXPECT_LT(first->CPURecentFractionUsed, c.high);
  std::this_thread::sleep_for(700ms);
  auto beforeSecond = common::Clock::now();
  auto second = collector->Collect();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_GT(second->CPURecentFractionUsed, c.low);
  EXPECT_LT(second->CPURecentFractionUsed, c.high);
  // However loaded the machine, the fraction is the CPU time used between
  // the samples over the time between them (ticks are 10 ms).
  double used = second->CPUTotalSeconds - first->CPUTotalSeconds;
  double between = std::chrono::duration<double>(beforeSecond - afterFirst).count();
  EXPECT_NEAR(second->CPURecentFractionUsed, used / between, 0.02 + 0.05 * c.threads);
  EXPECT_GT(second->ResidentMemoryBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, BusyChildTest,
                         ::testing::Values(BusyCase{0, -1, 0.1}, BusyCase{1, 0.5, 1.3},
                                           BusyCase{2, 1.0, 2.6}),
                         [](const auto& test) { return std::to_string(test.param.threads) + "Busy"; });

TEST(ProcessMonitorTest, SamplesAtOnceAndStopsWhenCancelled) {
  CapturedLogger logger, debug;
  defaultMetricsHolder holder;
  common::CancelContext ctx;
  std::thread monitor([&] { processMonitor(ctx, logger.logger, debug.logger, 10s, holder, 100, fixtureRoot); });
  auto deadline = common::Clock::now() + 2s;
  while (holder.Get() == MetricsDTO{} && common::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ctx.cancel();
  auto cancelled = common::Clock::now();
  monitor.join();
  EXPECT_LT(common::Clock::now() - cancelled, 500ms);

  MetricsDTO record = holder.Get();
  EXPECT_EQ(record.StartTimeSeconds, 1700000123);
  EXPECT_DOUBLE_EQ(record.CPUTotalSeconds, 3.07);
  EXPECT_EQ(logger.text(), "");
  EXPECT_NE(debug.text().find("[tavo-session] Starting monitor ...\n"), std::string::npos);
  EXPECT_NE(debug.text().find("[tavo-session] Obtaining process metrics ...\n"), std::string::npos);
  EXPECT_NE(debug.text().find("[tavo-session] Current process metrics: {StartTimeSeconds:1700000123 "
                              "MeasurementTimeSeconds:" +
                              std::to_string(record.MeasurementTimeSeconds) +
                              " IdleExpiryTimeSeconds:0 CPUTotalSeconds:3.07 CPURecentFractionUsed:"),
            std::string::npos)
      << debug.text();
}

TEST(ProcessMonitorTest, MissingProcessEndsTheTaskWithEmptyHolder) {
  CapturedLogger logger, debug;
  defaultMetricsHolder holder;
  common::CancelContext ctx;
  // Returns by itself: nothing cancels it.
  processMonitor(ctx, logger.logger, debug.logger, 1s, holder, noSuchPid, fixtureRoot);
  EXPECT_EQ(holder.Get(), MetricsDTO{});
  EXPECT_NE(logger.text().find("] Unable to initialize process collector: Unable to construct process "
                               "collector: process does not exist\n"),
            std::string::npos)
      << logger.text();
}

// After the child is reaped every sample fails, once per interval, and the
// holder keeps the last good one.
TEST(ProcessMonitorTest, ReapedChildKeepsLastGoodSample) {
  ForkedChild child([] { std::this_thread::sleep_for(300ms); });
  CapturedLogger logger, debug;
  defaultMetricsHolder holder;
  common::CancelContext ctx;
  std::thread monitor([&] { processMonitor(ctx, logger.logger, debug.logger, 200ms, holder, child.pid()); });
  child.reap();
  std::this_thread::sleep_for(700ms);
  ctx.cancel();
  monitor.join();

  MetricsDTO record = holder.Get();
  EXPECT_GT(record.StartTimeSeconds, 0);
  EXPECT_GT(record.ResidentMemoryBytes, 0u);
  std::size_t failures = 0;
  for (std::size_t at = 0;
       (at = logger.text().find("] Unable to obtain process metrics: Unable to measure process timing: ", at)) !=
       std::string::npos;
       ++at) {
    ++failures;
  }
  // Samples at about 0, 200, ... 1000 ms; the child is gone from about 300 ms.
  EXPECT_GE(failures, 2u) << logger.text();
  EXPECT_LE(failures, 4u) << logger.text();
}

// A sample that takes longer than several intervals is followed by one
// prompt sample, not by one per missed tick.
TEST(ProcessMonitorTest, SlowSampleDoesNotCauseABurst) {
  ScratchRoot root;
  const std::string stat = root.path() + "/proc/100/stat";
  std::string content;
  std::getline(std::ifstream(stat), content);
  content += "\n";
  fs::remove(stat);
  ASSERT_EQ(::mkfifo(stat.c_str(), 0600), 0);
  common::UniqueFd closes(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(closes.get(), stat.c_str(), IN_CLOSE_NOWRITE), 0);
  ::signal(SIGPIPE, SIG_IGN);

  // Each read of the stat file is an open of the FIFO; the feeder answers
  // them one at a time and notes when each came, holding back the one at
  // `delayed`.
  constexpr std::size_t delayed = 2;  // construction, first sample, then the first tick
  struct Reads {
    common::Mutex mutex;
    std::vector<common::Clock::time_point> times GUARDED_BY(mutex);
  } reads;
  std::atomic<bool> stop = false;
  common::Clock::time_point released;
  const auto start = common::Clock::now();
  std::thread feeder([&] {
    while (!stop) {
      int fd = ::open(stat.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
      if (fd < 0) return;
      std::size_t index;
      {
        common::MutexLock lock(reads.mutex);
        index = reads.times.size();
        reads.times.push_back(common::Clock::now());
      }
      if (index == delayed) {
        // Held from the tick at 200 ms to 900 ms: the ticks at 400, 600 and
        // 800 ms pass meanwhile.
        std::this_thread::sleep_until(start + 900ms);
        released = common::Clock::now();
      }
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
      // Only once the reader has closed can its next open be told apart
      // from this one.
      char event[sizeof(struct inotify_event) + NAME_MAX + 1];
      if (::read(closes.get(), event, sizeof event) <= 0) return;
    }
  });
  CapturedLogger logger, debug;
  defaultMetricsHolder holder;
  common::CancelContext ctx;
  std::thread monitor([&] { processMonitor(ctx, logger.logger, debug.logger, 200ms, holder, 100, root.path()); });
  std::this_thread::sleep_until(start + 1300ms);
  ctx.cancel();
  monitor.join();
  stop = true;
  // Lets a feeder that waits for the next reader go round once more and end.
  ::close(::open(stat.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  feeder.join();

  common::MutexLock lock(reads.mutex);
  ASSERT_GT(reads.times.size(), delayed + 2) << logger.text();
  std::size_t soonAfterRelease = 0;
  for (std::size_t i = delayed + 1; i < reads.times.size(); ++i) {
    if (reads.times[i] - released < 80ms) ++soonAfterRelease;
  }
  EXPECT_EQ(soonAfterRelease, 1u);
  // The next one keeps to the grid: at 1000 ms.
  EXPECT_GE(reads.times[delayed + 2] - start, 990ms);
  EXPECT_EQ(logger.text(), "");
}

}  // namespace
}  // namespace tavo_session
