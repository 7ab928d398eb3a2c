/*
 * Tests of Event, CancelContext, Channel and select, run across threads. An Event is a one-shot
 * signal: once closed it stays closed and wakes every waiter. CancelContext exposes its
 * cancellation as the Event returned by done(). A Channel with capacity 0 hands each value
 * straight to a waiting receiver; a larger capacity buffers values in order. select takes cases
 * built by onClosed and onReceive, runs the handler of the case it picks and returns that case's
 * index, or -1 at the deadline; several tests sleep so that the other thread is blocked before the
 * checked step.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

// Four threads block in wait(). The second close() must be harmless. Once the event is closed,
// even a deadline already in the past yields true, so the closed state wins over the deadline.
TEST(EventTest, CloseWakesEveryWaiterAndIsIdempotent) {
  Event event;
  EXPECT_FALSE(event.closed());
  EXPECT_FALSE(event.waitFor(10ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
      event.wait();
      ++woken;
    });
  event.close();
  event.close();
  for (auto& thread : waiters) thread.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(event.closed());
  EXPECT_TRUE(event.waitUntil(std::chrono::steady_clock::now() - 1s));
}

// The canceller thread races the main thread's wait on done(). A second cancel() after done() has
// closed must leave cancelled() true.
TEST(CancelContextTest, CancelClosesDoneOnce) {
  CancelContext context;
  EXPECT_FALSE(context.cancelled());
  std::thread canceller([&] { context.cancel(); });
  context.done().wait();
  canceller.join();
  context.cancel();
  EXPECT_TRUE(context.cancelled());
}

// With capacity 0, trySend fails unless a receiver is already waiting, and send must not return
// until receive has taken the value. The 50ms sleep gives an early return time to show.
TEST(ChannelTest, HandOverSendReturnsOnlyOnceTaken) {
  Channel<int> channel;  // capacity 0
  EXPECT_FALSE(channel.trySend(1)) << "no receiver is waiting";
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(channel.send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "send returned before anyone received";
  EXPECT_EQ(channel.receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

// A sender blocked on a hand-over channel gets false when close() comes before any receiver. Its
// value is dropped, so the receive that follows finds nothing and reports the close through the
// out-parameter.
TEST(ChannelTest, HandOverFailsWhenClosedBeforeTaken) {
  Channel<int> channel;
  std::thread sender([&] { EXPECT_FALSE(channel.send(7)); });
  std::this_thread::sleep_for(20ms);
  channel.close();
  sender.join();
  bool closed = false;
  EXPECT_EQ(channel.receiveUntil(std::chrono::steady_clock::now() + 10ms, &closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChannelTest, TrySendToHandOverSucceedsWithWaitingReceiver) {
  Channel<int> channel;
  std::thread receiver([&] { EXPECT_EQ(channel.receive(), 5); });
  while (!channel.trySend(5)) std::this_thread::sleep_for(1ms);
  receiver.join();
}

// With capacity 2 the third value fails as full. After close() every send fails, but "a" and "b"
// still come out in order. Only then does receive give nullopt and set closed.
TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<std::string> channel(2);
  EXPECT_TRUE(channel.trySend("a"));
  EXPECT_TRUE(channel.send("b"));
  EXPECT_FALSE(channel.trySend("c")) << "full";
  channel.close();
  EXPECT_FALSE(channel.send("d"));
  EXPECT_FALSE(channel.trySend("d"));
  EXPECT_EQ(channel.receive(), "a");
  // Starting at true proves that receiveUntil sets closed to false when it returns a value.
  bool closed = true;
  EXPECT_EQ(channel.receiveUntil(std::chrono::steady_clock::now() + 1s, &closed), "b");
  EXPECT_FALSE(closed);
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_EQ(channel.tryReceive(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChannelTest, BufferedSendBlocksWhileFull) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.send(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(channel.send(2));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.receive(), 1);
  sender.join();
  EXPECT_EQ(channel.receive(), 2);
}

TEST(ChannelTest, ReceiveUntilTimesOut) {
  Channel<int> channel(1);
  // On a timeout closed must become false, which tells a timeout apart from a close. The call must
  // also wait the full 30ms.
  bool closed = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.receiveUntil(start + 30ms, &closed), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(closed);
}

TEST(SelectTest, PicksTheReadyCaseAndRunsItsHandler) {
  Event event;
  Channel<int> numbers(1);
  Channel<std::unique_ptr<int>> boxes;  // move-only values, hand-over
  std::optional<int> number;
  std::unique_ptr<int> box;
  // The returned index is the position in this vector, and when several cases are ready the
  // earliest one wins (see the last check).
  const auto cases = [&] {
    return std::vector<SelectCase>{
        onClosed(event),
        onReceive(numbers, [&](std::optional<int> value) { number = value; }),
        onReceive(boxes, [&](std::optional<std::unique_ptr<int>> value) { box = std::move(*value); }),
    };
  };

  // Nothing is ready, so the deadline passes and select returns -1.
  EXPECT_EQ(select(cases(), std::chrono::steady_clock::now() + 20ms), -1);

  ASSERT_TRUE(numbers.send(4));
  EXPECT_EQ(select(cases()), 1);
  EXPECT_EQ(number, 4);

  // boxes is a hand-over channel, so send completes only when select acts as the waiting receiver.
  // The handler moves the unique_ptr out of the optional.
  std::thread sender([&] { EXPECT_TRUE(boxes.send(std::make_unique<int>(9))); });
  EXPECT_EQ(select(cases(), std::chrono::steady_clock::now() + 5s), 2);
  sender.join();
  ASSERT_TRUE(box);
  EXPECT_EQ(*box, 9);

  numbers.close();
  // Setting number to 0 first shows that the handler really ran and stored nullopt for the closed
  // channel.
  number = 0;
  EXPECT_EQ(select(cases()), 1) << "a closed channel is ready";
  EXPECT_EQ(number, std::nullopt);

  event.close();
  EXPECT_EQ(select(cases()), 0) << "earlier cases win";
}

TEST(SelectTest, WakesOnChangeFromAnotherThread) {
  Event event;
  Channel<int> channel(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    event.close();
  });
  auto start = std::chrono::steady_clock::now();
  // The deadline is 10s but the event closes after about 30ms, so select must wake on the change
  // and not wait for the deadline.
  int chosen = select({onReceive(channel, [](std::optional<int>) {}), onClosed(event)},
                      std::chrono::steady_clock::now() + 10s);
  closer.join();
  EXPECT_EQ(chosen, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SelectTest, HandOverSenderSeesSelectAsReceiver) {
  Channel<int> channel;
  int got = 0;
  std::thread receiver([&] {
    select({onReceive(channel, [&](std::optional<int> value) { got = value.value_or(-1); })});
  });
  while (!channel.trySend(3)) std::this_thread::sleep_for(1ms);
  receiver.join();
  EXPECT_EQ(got, 3);
}

// Many producers hand values to consumers that select between the channel and
// a cancellation; every value arrives exactly once and nobody hangs.
TEST(SelectTest, StressEveryValueArrivesOnce) {
  // Producer p sends p*2000+i for i in 1..2000, so the four producers cover 1..8000 exactly once.
  // That gives count 8000 and sum 8000*8001/2 = 32004000, checked for both capacities.
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}}) {
    Channel<int> channel(capacity);
    CancelContext context;
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          bool stop = false;
          int chosen = select({onClosed(context.done()),
                               onReceive(channel, [&](std::optional<int> value) {
                                 // nullopt means the channel is closed and drained, so this
                                 // consumer stops.
                                 if (!value) {
                                   stop = true;
                                   return;
                                 }
                                 sum += *value;
                                 ++count;
                               })});
          // cancel() runs only after the consumers are joined, so in practice they end through the
          // closed channel and not through case 0.
          if (chosen == 0 || stop) return;
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          // Every seventh value goes through trySend with a yield loop, so non-blocking and
          // blocking sends are mixed.
          if (i % 7 == 0) {
            while (!channel.trySend(p * kPerProducer + i)) std::this_thread::yield();
          } else {
            ASSERT_TRUE(channel.send(p * kPerProducer + i));
          }
        }
      });
    }
    for (auto& thread : producers) thread.join();
    // Closing only after every producer has joined means no send races the close. Consumers still
    // drain buffered values before they see nullopt.
    channel.close();
    for (auto& thread : threads) thread.join();
    const long long n = static_cast<long long>(kProducers) * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << capacity;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << "capacity " << capacity;
    context.cancel();
  }
}

}  // namespace
}  // namespace common
