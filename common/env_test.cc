#include "common/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "tests/support/faulty_env.h"

namespace common {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(EnvTest, GrantsThreadsAndCloseOnExecDescriptors) {
  Env& env = Env::system();
  std::atomic<bool> ran{false};
  {
    auto thread = env.startThread([&] { ran = true; });
    ASSERT_TRUE(thread) << thread.error().message();
  }
  EXPECT_TRUE(ran);

  auto event = env.eventFd(0, 0);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_TRUE(closeOnExec(event->get()));
  auto pipe = env.pipe(O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().message();
  EXPECT_TRUE(closeOnExec(pipe->read.get()));
  EXPECT_TRUE(closeOnExec(pipe->write.get()));
  EXPECT_NE(::fcntl(pipe->write.get(), F_GETFL) & O_NONBLOCK, 0);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  auto signals = env.signalFd(mask, 0);
  ASSERT_TRUE(signals) << signals.error().message();
  EXPECT_TRUE(closeOnExec(signals->get()));
}

// The real limit, not the double: a process out of descriptors gets errors.
TEST(EnvTest, DescriptorLimitIsAnErrorWithItsErrno) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<UniqueFd> held;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    auto event = Env::system().eventFd(0, 0);
    if (!event) {
      EXPECT_EQ(event.error().systemErrno(), EMFILE);
      EXPECT_EQ(event.error().message(), "eventfd: too many open files");
      break;
    }
    held.push_back(std::move(event).value());
    ASSERT_LT(held.size(), 64u);
  }
  auto pipe = Env::system().pipe(0);
  EXPECT_FALSE(pipe);
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(FaultyEnvTest, RefusesTheChosenRequestsAndCountsAll) {
  test_support::FaultyEnv env;
  using Kind = test_support::FaultyEnv::Kind;
  env.refuse(Kind::thread, 2, EAGAIN);
  env.refuseFrom(Kind::pipe, 3, ENFILE);

  EXPECT_TRUE(env.startThread([] {}));
  auto refused = env.startThread([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().systemErrno(), EAGAIN);
  EXPECT_EQ(refused.error().message(), "start thread: resource temporarily unavailable");
  EXPECT_TRUE(env.startThread([] {}));
  EXPECT_EQ(env.requests(Kind::thread), 3);

  EXPECT_TRUE(env.pipe(0));
  EXPECT_TRUE(env.pipe(0));
  for (int i = 0; i < 3; ++i) {
    auto pipe = env.pipe(0);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().systemErrno(), ENFILE);
  }
  EXPECT_TRUE(env.eventFd(0, 0));
  EXPECT_EQ(env.requests(Kind::signalFd), 0);
}

}  // namespace
}  // namespace common
