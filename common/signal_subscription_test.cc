#include "common/signal_subscription.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// The next signal once the descriptor turns readable, as an event loop
// takes it; nullopt when none comes within `limit`.
std::optional<int> receiveWithin(SignalSubscription& signaled, std::chrono::milliseconds limit) {
  pollfd readable{signaled.fd(), POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  return signaled.next();
}

// Every signal below is sent to this very process: without the
// subscription the test binary would die of it.

TEST(SignalSubscriptionTest, TakesEachSignalOnceAndThenRestoresTheMask) {
  ASSERT_FALSE(blocked(SIGTERM));
  {
    auto subscription = SignalSubscription::subscribe({SIGINT, SIGTERM});
    ASSERT_TRUE(subscription.ok()) << subscription.error().message();
    SignalSubscription& signaled = **subscription;
    bool threadBlocked = false;
    std::thread([&] { threadBlocked = blocked(SIGINT) && blocked(SIGTERM); }).join();
    EXPECT_TRUE(threadBlocked) << "threads started later must inherit the block";

    EXPECT_EQ(signaled.next(), std::nullopt) << "nothing waits yet, and next does not block";
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(receiveWithin(signaled, 2s), SIGTERM);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_EQ(receiveWithin(signaled, 2s), SIGINT);
    EXPECT_EQ(receiveWithin(signaled, 10ms), std::nullopt);
    EXPECT_EQ(signaled.next(), std::nullopt);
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
        received = receiveWithin(signaled, 2s);
        break;
      case Target::subscribingThread:
        ASSERT_EQ(::pthread_kill(::pthread_self(), test.signal), 0);
        received = receiveWithin(signaled, 2s);
        break;
      case Target::laterThread:
        std::thread([&] {
          if (::pthread_kill(::pthread_self(), test.signal) == 0) received = receiveWithin(signaled, 2s);
        }).join();
        break;
    }
    EXPECT_EQ(received, test.signal);
    EXPECT_EQ(receiveWithin(signaled, 10ms), std::nullopt) << "the signal was taken once only";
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
  const std::pair<Kind, const char*> cases[] = {{Kind::signalFd, "signalfd: too many open files"}};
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

// A caller may leave SIGCHLD ignored, and an ignoring process is never sent
// it: the kernel reaps its children itself and their status is lost. A
// subscription to SIGCHLD brings the signal and the status back.
TEST(SignalSubscriptionTest, SubscribedSigchldIsDeliveredEvenWhenInheritedAsIgnored) {
  struct sigaction ignored {}, previousAction {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignored, &previousAction), 0);
  {
    auto subscription = SignalSubscription::subscribe({SIGCHLD});
    ASSERT_TRUE(subscription.ok()) << subscription.error().message();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(7);
    EXPECT_EQ(receiveWithin(**subscription, 5s), SIGCHLD);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << "the kernel reaped the child itself";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  }
  ::sigaction(SIGCHLD, &previousAction, nullptr);
}

}  // namespace
}  // namespace common
