/*
 * Tests the real Env and the FaultyEnv double. The real one must run threads, return every kind of
 * descriptor close-on-exec with the requested flags, and report a lowered descriptor limit as an
 * EMFILE error. The double's tests trace which numbered requests of each kind it refuses, with
 * which errno, and how it counts them.
 */
#include "common/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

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
  // A soft limit of 64 makes the loop below end within 64 descriptors, and the assertion at the
  // end of each pass stops the loop if the limit did not take effect.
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
  // A pipe needs two descriptors, and none are left.
  auto pipe = Env::system().pipe(0);
  EXPECT_FALSE(pipe);
  // The held descriptors are closed first, then the saved limit is restored.
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(FaultyEnvTest, RefusesTheChosenRequestsAndCountsAll) {
  test_support::FaultyEnv env;
  using Kind = test_support::FaultyEnv::Kind;
  // Only thread request 2 is refused, and pipe requests from the 3rd on are refused. So the
  // threads go granted, refused, granted, and the pipes go two granted and then every later one
  // refused.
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
  // Refusing pipes leaves the other kinds alone, and a kind that is never asked for counts zero.
  EXPECT_TRUE(env.eventFd(0, 0));
  EXPECT_EQ(env.requests(Kind::signalFd), 0);
}

TEST(EnvTest, SocketsAndAcceptedClientsAreCloseOnExec) {
  Env& env = Env::system();
  auto listener = env.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(closeOnExec(listener->get()));
  // Port zero lets the kernel pick a port, and getsockname below writes the chosen port back into
  // `address` for the client's connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener->get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener->get(), 4), 0);
  ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  // No client has connected yet, so a nonblocking accept answers EAGAIN.
  auto none = env.accept(listener->get(), SOCK_NONBLOCK);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().systemErrno(), EAGAIN);

  auto client = env.socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(client);
  // A blocking connect returns once the listener's backlog has queued it, before any accept.
  ASSERT_EQ(::connect(client->get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  auto accepted = env.accept(listener->get(), SOCK_NONBLOCK);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_TRUE(closeOnExec(accepted->get()));
  EXPECT_NE(::fcntl(accepted->get(), F_GETFL) & O_NONBLOCK, 0);

  EXPECT_TRUE(env.libraryDescriptors([] { return Status(); }));
  Status refused = env.libraryDescriptors([] { return Status(Error::fromErrno(EMFILE, "epoll")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "epoll: too many open files");
}

TEST(FaultyEnvTest, RefusesLibraryDescriptorsWithoutAskingAndGrantsAgain) {
  test_support::FaultyEnv env;
  using Kind = test_support::FaultyEnv::Kind;
  env.refuseFrom(Kind::libraryDescriptors, 1, EMFILE);
  env.refuseFrom(Kind::accept, 1, ENOBUFS);
  int asked = 0;
  auto create = [&] {
    ++asked;
    return Status();
  };
  // The refusal comes before `create` runs, so `asked` stays at zero.
  Status refused = env.libraryDescriptors(create);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().systemErrno(), EMFILE);
  EXPECT_EQ(asked, 0);
  // The double gives the refusal itself, so the invalid listener -1 is never used.
  auto accepted = env.accept(-1, 0);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), "accept: no buffer space available");

  env.grant(Kind::libraryDescriptors);
  EXPECT_TRUE(env.libraryDescriptors(create));
  EXPECT_EQ(asked, 1);
  // Refused requests count too, so one refused and one granted request make two.
  EXPECT_EQ(env.requests(Kind::libraryDescriptors), 2);
  EXPECT_EQ(env.requests(Kind::accept), 1);
}

}  // namespace
}  // namespace common
