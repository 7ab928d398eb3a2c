#include "tavo-session/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tavo-session/tests/recording_logger.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;

// A ping as a handler sends it, waited for: true when the watcher took it.
bool ping(PingQueue& pings, const common::CancelContext& ctx) {
  std::promise<bool> settled;
  std::future<bool> outcome = settled.get_future();
  pings.offer(ctx, [&settled](bool taken) { settled.set_value(taken); });
  return outcome.get();
}

constexpr const char* expiredLine = "Canceling subprocess after ping idle duration exceeded ...";

class WatcherTest : public ::testing::Test {
 protected:
  void start(std::chrono::nanoseconds idle) {
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this, idle] {
      watcher(ctx, logger, debug, pings, idle);
      ended_ = std::chrono::steady_clock::now();
    });
  }
  // Time from start until the watcher returned.
  std::chrono::nanoseconds join() {
    thread_.join();
    return ended_ - started_;
  }
  void TearDown() override {
    ctx.cancel();
    if (thread_.joinable()) thread_.join();
  }

  RecordingLogger logger, debug;
  common::CancelContext ctx;
  PingQueue pings;

 private:
  std::thread thread_;
  std::chrono::steady_clock::time_point started_, ended_;
};

TEST_F(WatcherTest, CancelsTheSessionWhenNoPingComesForTheIdleDuration) {
  start(300ms);
  auto lifetime = join();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_GE(lifetime, 300ms);
  EXPECT_LT(lifetime, 1500ms);
  EXPECT_EQ(logger.lines(), std::vector<std::string>{expiredLine});
  EXPECT_EQ(debug.lines(), std::vector<std::string>{"Starting watcher ..."});
}

TEST_F(WatcherTest, EveryPingRestartsTheFullIdleDuration) {
  start(400ms);
  auto firstPing = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastPing;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(150ms);
    // Taken when the ping is sent: the watcher takes it no earlier, and
    // the reply may reach this thread well after.
    lastPing = std::chrono::steady_clock::now();
    ASSERT_TRUE(ping(pings, ctx)) << "ping " << i;
  }
  EXPECT_FALSE(ctx.cancelled()) << "pings 150 ms apart must keep a 400 ms limit from passing";
  auto lifetime = join();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_GE(lifetime, lastPing - firstPing + 400ms);
  EXPECT_EQ(debug.count("Reset ping idle duration timer"), 6);
  EXPECT_EQ(logger.count(expiredLine), 1);
}

TEST_F(WatcherTest, WithoutALimitTakesPingsAndEndsOnlyWithTheSession) {
  start(0ns);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ping(pings, ctx));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ctx.cancelled());
  ctx.cancel();
  join();
  EXPECT_EQ(logger.lines(), std::vector<std::string>{});
  EXPECT_EQ(debug.lines(), (std::vector<std::string>{
                               "Starting watcher ...", "Reset ping idle duration timer",
                               "Reset ping idle duration timer", "Reset ping idle duration timer",
                               "Stopping watcher due to cancel"}));
  EXPECT_FALSE(ping(pings, ctx)) << "after the session ended a ping is refused";
}

TEST_F(WatcherTest, ConcurrentPingsPassOneAfterAnother) {
  start(10s);
  std::vector<std::thread> senders;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] { accepted += ping(pings, ctx) ? 1 : 0; });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(accepted, 3);
  // A sender may return before the watcher has logged the reset it caused.
  ctx.cancel();
  join();
  EXPECT_EQ(debug.count("Reset ping idle duration timer"), 3);
}

}  // namespace
}  // namespace tavo_session
