#include "common/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync.h"
#include "common/unique_fd.h"
#include "tests/support/faulty_env.h"

namespace common {
namespace {

using namespace std::chrono_literals;

// Notes what the loop asks of it.
class RecordingTask final : public EventLoop::Task {
 public:
  RecordingTask(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}

  void step(Clock::time_point now) noexcept override {
    calls_.push_back(name_ + " step");
    lastStep = now;
  }
  std::optional<Clock::time_point> deadline() const noexcept override { return due; }
  int descriptor() const noexcept override { return fd; }
  void onReadable() noexcept override { calls_.push_back(name_ + " readable"); }

  std::optional<Clock::time_point> due;
  int fd = -1;
  std::optional<Clock::time_point> lastStep;

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

std::unique_ptr<EventLoop> loopOn(Clock& clock) {
  auto loop = EventLoop::create(clock);
  EXPECT_TRUE(loop.ok()) << loop.error().message();
  return std::move(loop).value();
}

TEST(EventLoopTest, StepsEveryTaskInTheOrderAddedAtTheClocksTime) {
  ManualClock clock;
  auto loop = loopOn(clock);
  std::vector<std::string> calls;
  RecordingTask first("first", calls), second("second", calls), third("third", calls);
  for (RecordingTask* task : {&first, &second, &third}) ASSERT_TRUE(loop->add(*task).ok());
  clock.advance(5s);
  loop->turn(Clock::duration::zero());
  EXPECT_EQ(calls, (std::vector<std::string>{"first step", "second step", "third step"}));
  EXPECT_EQ(second.lastStep, clock.now());

  calls.clear();
  loop->remove(second);
  loop->remove(second);  // a second time changes nothing
  loop->turn(Clock::duration::zero());
  EXPECT_EQ(calls, (std::vector<std::string>{"first step", "third step"}));
}

TEST(EventLoopTest, RefusesATaskBeyondItsRoom) {
  ManualClock clock;
  auto loop = loopOn(clock);
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<RecordingTask>> tasks;
  for (std::size_t i = 0; i <= EventLoop::kMaxTasks; ++i) {
    tasks.push_back(std::make_unique<RecordingTask>(std::to_string(i), calls));
    const Status added = loop->add(*tasks.back());
    EXPECT_EQ(added.ok(), i < EventLoop::kMaxTasks) << i;
  }
  loop->turn(Clock::duration::zero());
  EXPECT_EQ(calls.size(), EventLoop::kMaxTasks);
}

// A descriptor that turns readable wakes the loop, and its task hears of it
// before the steps; one that is not readable is not mentioned.
TEST(EventLoopTest, ReadableDescriptorWakesTheLoopAndComesBeforeTheSteps) {
  auto loop = loopOn(Clock::system());
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::vector<std::string> calls;
  RecordingTask reader("reader", calls), other("other", calls);
  reader.fd = readEnd.get();
  ASSERT_TRUE(loop->add(other).ok());
  ASSERT_TRUE(loop->add(reader).ok());
  std::thread writer([&] { (void)!::write(writeEnd.get(), "x", 1); });
  const auto began = std::chrono::steady_clock::now();
  loop->turn(30s);
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the descriptor did not wake the loop";
  EXPECT_EQ(calls, (std::vector<std::string>{"reader readable", "other step", "reader step"}));
}

// A primitive's change on another thread wakes a loop that waits with no
// deadline at all; so does a plain notify.
TEST(EventLoopTest, ChangesOnOtherThreadsWakeTheLoop) {
  auto loop = loopOn(Clock::system());
  std::vector<std::string> calls;
  RecordingTask task("task", calls);
  ASSERT_TRUE(loop->add(task).ok());
  Event closing;
  const Subscription<const Event> wakeUp(closing, *loop);
  for (bool notifyOnly : {false, true}) {
    SCOPED_TRACE(notifyOnly ? "notify" : "an event's close");
    // A watchdog ends a wait that nothing else would end, so a loop that is
    // never woken fails the test instead of hanging it.
    Event done;
    std::thread watchdog([&] {
      if (!done.waitFor(20s)) loop->notify();
    });
    std::thread other([&] {
      if (notifyOnly) {
        loop->notify();
      } else {
        closing.close();
      }
    });
    const auto began = std::chrono::steady_clock::now();
    loop->turn();
    other.join();
    done.close();
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
  EXPECT_EQ(calls.size(), 2u);
}

// A loop waits no longer than its earliest deadline: one that has come
// already means no wait at all, whatever the limit.
TEST(EventLoopTest, DeadlineThatHasComeMeansNoWait) {
  ManualClock clock;
  auto loop = loopOn(clock);
  std::vector<std::string> calls;
  RecordingTask early("early", calls), late("late", calls);
  early.due = clock.now();
  late.due = clock.now() + std::chrono::hours(1);
  ASSERT_TRUE(loop->add(late).ok());
  ASSERT_TRUE(loop->add(early).ok());
  const auto began = std::chrono::steady_clock::now();
  loop->turn(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(calls, (std::vector<std::string>{"late step", "early step"}));
}

// Each wait of the loop between its deadlines, on the system clock: a turn
// that is given a deadline 50 ms off returns once it has come, not before.
TEST(EventLoopTest, WaitsUntilTheEarliestDeadlineOfTheSystemClock) {
  auto loop = loopOn(Clock::system());
  std::vector<std::string> calls;
  RecordingTask task("task", calls);
  task.due = Clock::system().now() + 50ms;
  ASSERT_TRUE(loop->add(task).ok());
  while (Clock::system().now() < *task.due) loop->turn();
  EXPECT_GE(*task.lastStep, *task.due) << "the last turn ended at the deadline";
}

TEST(EventLoopTest, RefusedWakeUpDescriptorIsTheError) {
  test_support::FaultyEnv env;
  env.refuse(test_support::FaultyEnv::Kind::eventFd, 1, EMFILE);
  auto loop = EventLoop::create(Clock::system(), env);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().systemErrno(), EMFILE);
}

}  // namespace
}  // namespace common
