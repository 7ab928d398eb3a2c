#include "tavo-session/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "tavo-session/tests/recording_logger.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;

constexpr const char* kExpiredLine = "Canceling subprocess after ping idle duration exceeded ...";
constexpr const char* kResetLine = "Reset ping idle duration timer";

// The watcher on an event loop whose clock moves only when the test says:
// nothing here sleeps, and the idle limits hold to the nanosecond.
class WatcherTest : public ::testing::Test {
 protected:
  void start(std::chrono::nanoseconds idle) {
    watcher_.emplace(ctx, logger, debug, pings, idle, clock);
    ASSERT_TRUE(loop_->add(*watcher_).ok());
  }
  // One turn of the loop, with no waiting.
  void turn() { loop_->turn(common::Clock::duration::zero()); }
  // A ping as a handler sends it: returns how it was settled, nullopt while
  // it waits.
  std::shared_ptr<std::optional<bool>> ping() {
    auto outcome = std::make_shared<std::optional<bool>>();
    pings.offer(ctx, [outcome](bool taken) { *outcome = taken; });
    return outcome;
  }
  const Watcher& watcher() const { return *watcher_; }

  RecordingLogger logger, debug;
  common::CancelContext ctx;
  PingQueue pings;
  common::ManualClock clock;
  std::unique_ptr<common::EventLoop> loop_ = std::move(common::EventLoop::create(clock)).value();
  common::Subscription<PingQueue> pingWakeUps_{pings, *loop_};
  common::Subscription<const common::Event> cancelWakeUps_{ctx.done(), *loop_};

 private:
  std::optional<Watcher> watcher_;
};

TEST_F(WatcherTest, CancelsTheSessionWhenNoPingComesForTheIdleDuration) {
  start(300ms);
  EXPECT_EQ(watcher().deadline(), clock.now() + 300ms) << "the loop wakes for the deadline";
  clock.advance(300ms - 1ns);
  turn();
  EXPECT_FALSE(ctx.cancelled());
  clock.advance(1ns);
  turn();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_TRUE(watcher().ended());
  EXPECT_EQ(watcher().deadline(), std::nullopt);
  EXPECT_EQ(logger.lines(), std::vector<std::string>{kExpiredLine});
  EXPECT_EQ(debug.lines(), std::vector<std::string>{"Starting watcher ..."});
  EXPECT_EQ(*ping(), false) << "after the watcher ended a ping is refused";
}

TEST_F(WatcherTest, EveryPingRestartsTheFullIdleDuration) {
  start(400ms);
  for (int i = 0; i < 6; ++i) {
    clock.advance(150ms);
    auto outcome = ping();
    EXPECT_EQ(*outcome, std::nullopt) << "the ping waits for the watcher";
    turn();
    ASSERT_EQ(*outcome, true) << "ping " << i;
    EXPECT_EQ(watcher().deadline(), clock.now() + 400ms) << "ping " << i;
  }
  EXPECT_FALSE(ctx.cancelled()) << "pings 150 ms apart must keep a 400 ms limit from passing";
  clock.advance(400ms - 1ns);
  turn();
  EXPECT_FALSE(ctx.cancelled()) << "the last ping counts in full";
  clock.advance(1ns);
  turn();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(debug.count(kResetLine), 6);
  EXPECT_EQ(logger.count(kExpiredLine), 1);
}

// A ping taken at the same turn as the deadline comes keeps the session:
// the ping is taken first.
TEST_F(WatcherTest, PingThatWaitsWhenTheDeadlineComesIsTakenFirst) {
  start(1s);
  clock.advance(1s);
  auto outcome = ping();
  turn();
  EXPECT_EQ(*outcome, true);
  EXPECT_FALSE(ctx.cancelled());
  EXPECT_EQ(watcher().deadline(), clock.now() + 1s);
}

TEST_F(WatcherTest, WithoutALimitTakesPingsAndEndsOnlyWithTheSession) {
  start(0ns);
  EXPECT_EQ(watcher().deadline(), std::nullopt);
  for (int i = 0; i < 3; ++i) {
    auto outcome = ping();
    turn();
    ASSERT_EQ(*outcome, true);
  }
  clock.advance(std::chrono::hours(24 * 365 * 100));
  turn();
  EXPECT_FALSE(ctx.cancelled());
  ctx.cancel();
  turn();
  EXPECT_TRUE(watcher().ended());
  EXPECT_EQ(logger.lines(), std::vector<std::string>{});
  EXPECT_EQ(debug.lines(),
            (std::vector<std::string>{"Starting watcher ...", kResetLine, kResetLine, kResetLine,
                                      "Stopping watcher due to cancel"}));
  EXPECT_EQ(*ping(), false) << "after the session ended a ping is refused";
}

// A limit so long that its deadline lies beyond the clock means no deadline,
// never one that wrapped round into the past.
TEST_F(WatcherTest, LimitBeyondTheClockNeverExpires) {
  start(std::chrono::nanoseconds::max());
  EXPECT_EQ(watcher().deadline(), std::nullopt);
  clock.advance(std::chrono::hours(24 * 365 * 100));
  turn();
  EXPECT_FALSE(ctx.cancelled());
}

// Pings a waiting ping's handler and the cancellation arrive from other
// threads: each wakes the loop, which blocks until then.
TEST_F(WatcherTest, PingsFromOtherThreadsWakeTheLoopAndPassOneAfterAnother) {
  start(10s);
  std::atomic<int> taken{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      pings.offer(ctx, [&taken](bool wasTaken) { taken += wasTaken ? 1 : 0; });
    });
  }
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (taken < 3 && std::chrono::steady_clock::now() < giveUp) loop_->turn(1s);
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(debug.count(kResetLine), 3);
  std::thread canceller([&] { ctx.cancel(); });
  while (!watcher().ended() && std::chrono::steady_clock::now() < giveUp) loop_->turn(1s);
  canceller.join();
  EXPECT_EQ(debug.count("Stopping watcher due to cancel"), 1);
}

}  // namespace
}  // namespace tavo_session
