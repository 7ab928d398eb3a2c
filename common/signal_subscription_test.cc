#include "common/signal_subscription.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <ostream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/faulty_env.h"

namespace common {
namespace {

using namespace std::chrono_literals;

bool blocked(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Receives on a thread of its own, so that a reader that is never woken
// fails the test instead of hanging it: it is then released with a
// thread-directed `release`, one of the subscribed signals.
std::optional<int> receiveWithin(SignalSubscription& signaled, int release) {
  std::promise<std::optional<int>> result;
  std::future<std::optional<int>> received = result.get_future();
  std::thread reader([&] { result.set_value(signaled.receive()); });
  if (received.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "receive was not woken";
    ::pthread_kill(reader.native_handle(), release);
  }
  reader.join();
  return received.get();
}

// Every signal below is sent to this very process: without the
// subscription the test binary would die of it.

TEST(SignalSubscriptionTest, TakesSignalsUntilClosedAndThenRestoresTheMask) {
  ASSERT_FALSE(blocked(SIGTERM));
  {
    auto subscription = SignalSubscription::subscribe({SIGINT, SIGTERM});
    ASSERT_TRUE(subscription.ok()) << subscription.error().message();
    bool threadBlocked = false;
    std::thread([&] { threadBlocked = blocked(SIGINT) && blocked(SIGTERM); }).join();
    EXPECT_TRUE(threadBlocked) << "threads started later must inherit the block";

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ((*subscription)->receive(), SIGTERM);
    // One that arrives before the close but is taken after it is not lost.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    (*subscription)->close();
    EXPECT_EQ((*subscription)->receive(), SIGINT);
    EXPECT_EQ(receiveWithin(**subscription, SIGINT), std::nullopt);
    EXPECT_EQ(receiveWithin(**subscription, SIGINT), std::nullopt);
  }
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGTERM));
}

enum class Target { process, subscribingThread, laterThread };

struct DeliveryCase {
  const char* name;
  int signal;
  Target target;
  bool inheritedAsIgnored;
};

void PrintTo(const DeliveryCase& test, std::ostream* out) { *out << test.name; }

class SignalDelivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(SignalDelivery, ArrivesThroughTheSubscription) {
  const DeliveryCase& test = GetParam();
  struct sigaction disposition {}, previousAction {};
  disposition.sa_handler = test.inheritedAsIgnored ? SIG_IGN : SIG_DFL;
  ASSERT_EQ(::sigaction(test.signal, &disposition, &previousAction), 0);
  // A signal blocked before subscribing stays blocked afterwards: the mask is
  // restored, not merely cleared of the subscribed signals.
  sigset_t other;
  sigemptyset(&other);
  sigaddset(&other, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &other, nullptr), 0);
  {
    auto subscription = SignalSubscription::subscribe({SIGINT, SIGTERM, SIGUSR1});
    ASSERT_TRUE(subscription.ok()) << subscription.error().message();
    SignalSubscription& signaled = **subscription;
    std::optional<int> received;
    switch (test.target) {
      case Target::process:
        ASSERT_EQ(::kill(::getpid(), test.signal), 0);
        received = signaled.receive();
        break;
      case Target::subscribingThread:
        ASSERT_EQ(::pthread_kill(::pthread_self(), test.signal), 0);
        received = signaled.receive();
        break;
      case Target::laterThread:
        std::thread([&] {
          if (::pthread_kill(::pthread_self(), test.signal) == 0) received = signaled.receive();
        }).join();
        break;
    }
    EXPECT_EQ(received, test.signal);
    signaled.close();
    EXPECT_EQ(receiveWithin(signaled, SIGUSR1), std::nullopt) << "the signal was taken once only";
  }
  EXPECT_FALSE(blocked(test.signal));
  EXPECT_TRUE(blocked(SIGUSR2));
  ::pthread_sigmask(SIG_UNBLOCK, &other, nullptr);
  ::sigaction(test.signal, &previousAction, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalDelivery,
    ::testing::Values(DeliveryCase{"TermToProcess", SIGTERM, Target::process, false},
                      DeliveryCase{"IntToSubscribingThread", SIGINT, Target::subscribingThread, false},
                      DeliveryCase{"IntToLaterThread", SIGINT, Target::laterThread, false},
                      DeliveryCase{"IgnoredUsr1ToProcess", SIGUSR1, Target::process, true},
                      DeliveryCase{"IgnoredTermToLaterThread", SIGTERM, Target::laterThread, true}),
    [](const ::testing::TestParamInfo<DeliveryCase>& param) { return std::string(param.param.name); });

// A refused descriptor fails the subscription and leaves the signals as
// they were: not blocked, so they still act on the process.
TEST(SignalSubscriptionTest, RefusedDescriptorFailsAndLeavesTheMask) {
  using Kind = test_support::FaultyEnv::Kind;
  const std::pair<Kind, const char*> cases[] = {{Kind::eventFd, "eventfd: too many open files"},
                                                {Kind::signalFd, "signalfd: too many open files"}};
  for (const auto& [kind, message] : cases) {
    SCOPED_TRACE(message);
    test_support::FaultyEnv env;
    env.refuse(kind, 1, EMFILE);
    auto subscription = SignalSubscription::subscribe({SIGINT, SIGTERM}, env);
    ASSERT_FALSE(subscription.ok());
    EXPECT_EQ(subscription.error().message(), message);
    EXPECT_EQ(subscription.error().systemErrno(), EMFILE);
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
  }
}

TEST(SignalSubscriptionTest, CloseWakesABlockedReceive) {
  auto subscription = SignalSubscription::subscribe({SIGUSR1});
  ASSERT_TRUE(subscription.ok()) << subscription.error().message();
  SignalSubscription& signaled = **subscription;
  std::thread closer([&] {
    // Late enough for the reader to be blocked; the outcome is the same if
    // it is not yet.
    std::this_thread::sleep_for(100ms);
    signaled.close();
  });
  EXPECT_EQ(receiveWithin(signaled, SIGUSR1), std::nullopt);
  closer.join();
}

}  // namespace
}  // namespace common
