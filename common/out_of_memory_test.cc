// What common gives a program whose memory has run out (for example a
// session whose address space a hostile client used up): errors that need
// none, a child's status that is never lost, and waits that begin without
// memory, or leave nothing behind when they cannot. The thread under test
// gets no memory (tests/support/allocation_refusal.h).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/child.h"
#include "common/error.h"
#include "common/event_loop.h"
#include "common/exit_status.h"
#include "common/out_of_memory.h"
#include "common/sync.h"
#include "tests/support/allocation_refusal.h"

namespace common {
namespace {

using test_support::RefuseAllocations;

// What every main does before its first thread.
class PrebuiltErrors : public ::testing::Environment {
 public:
  void SetUp() override { prebuildErrors(); }
};
const auto* const kPrebuiltErrors = ::testing::AddGlobalTestEnvironment(new PrebuiltErrors);

TEST(OutOfMemory, ErrorsThatNeedNoMemory) {
  const Error fallback = Error::withErrno(ENOMEM, "Unable to x: cannot allocate memory");
  std::optional<Error> done, status, copy, failure;
  std::size_t refused = 0;
  {
    RefuseAllocations noMemory;
    done = Error::processDone();
    status = Error::childStatus(SIGKILL);
    copy = fallback;
    try {
      throw std::bad_alloc();
    } catch (...) {
      failure = currentExceptionError("Unable to x: ", fallback);
    }
    refused = noMemory.refused();
  }
  EXPECT_EQ(done->kind(), Error::Kind::processDone);
  EXPECT_EQ(done->message(), "process already finished");
  EXPECT_EQ(status->kind(), Error::Kind::childStatus);
  EXPECT_EQ(status->value(), SIGKILL);
  EXPECT_EQ(status->message(), "child ended unsuccessfully");
  EXPECT_EQ(copy->message(), fallback.message());
  // The message of the failure itself could not be built: the fallback.
  EXPECT_EQ(failure->message(), fallback.message());
  EXPECT_EQ(failure->systemErrno(), ENOMEM);
  EXPECT_GE(refused, 1u);
}

// The child has been reaped when its status is described: that status must
// reach the caller even when there is no memory for the description.
TEST(OutOfMemory, WaitKeepsTheChildsStatus) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "kill -INT $$"};
  auto started = start(std::move(command));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::optional<Status> waited;
  {
    RefuseAllocations noMemory;
    waited = (*started)->wait();
  }
  ASSERT_FALSE(waited->ok());
  EXPECT_EQ(waited->error().kind(), Error::Kind::childStatus);
  EXPECT_EQ(exitStatusFromWaitStatus(waited->error().value()), 130);
  EXPECT_TRUE((*started)->reaped());
}

// A start prepared while there is memory is made without any: the thread
// that waits for the exec takes none.
TEST(OutOfMemory, PreparedStartSpawnsWithoutMemory) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exit 3"};
  command.out = Stdio::pipe();
  auto prepared = prepareStart(std::move(command), Env::system());
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  std::optional<Result<std::unique_ptr<Child>>> spawned;
  std::size_t refused = 0;
  {
    RefuseAllocations noMemory;
    spawned.emplace((*prepared)->spawn());
    refused = noMemory.refused();
  }
  EXPECT_EQ(refused, 0u);
  ASSERT_TRUE(spawned->ok()) << spawned->error().message();
  std::unique_ptr<Child> child = std::move(*spawned).value();
  const UniqueFd out = child->takeStdout();
  pollfd ended{out.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 5000), 1) << "our copy of the child's end is still open";
  char byte;
  EXPECT_EQ(::read(out.get(), &byte, 1), 0);
  const Status waited = child->wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(exitStatusFromWaitStatus(waited.error().value()), 3);
}

// A few waiters join a primitive without memory, so a wait can begin when
// memory has run out. One more needs memory: a select that cannot join
// every primitive throws, and leaves none of them holding its waiter, which
// is gone with the select; a later close must find nothing of it.
TEST(OutOfMemory, SelectThatCannotBeginLeavesNothingBehind) {
  Event first, second, crowded;
  // Four waiters (of selects elsewhere) fill `crowded`'s room.
  detail::Waiter crowd[4];
  const SelectCase crowdedCase = onClosed(crowded);
  for (detail::Waiter& waiter : crowd) crowdedCase.attach(&waiter);
  bool threw = false;
  int timedOut = 0;
  {
    RefuseAllocations noMemory;
    timedOut = select({onClosed(first), onClosed(second)}, std::chrono::steady_clock::now());
    try {
      select({onClosed(first), onClosed(crowded)});
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  for (detail::Waiter& waiter : crowd) crowdedCase.detach(&waiter);
  EXPECT_EQ(timedOut, -1);
  EXPECT_TRUE(threw);
  first.close();
  EXPECT_EQ(select({onClosed(first), onClosed(crowded)}), 0);
}

// A loop that runs a stop path keeps turning when memory has run out: its
// waits, its wake-ups and its steps need none.
TEST(OutOfMemory, EventLoopTurnsWithoutMemory) {
  struct Counting final : EventLoop::Task {
    void step(Clock::time_point) noexcept override { ++steps; }
    int steps = 0;
  } task;
  auto loop = EventLoop::create(Clock::system());
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  ASSERT_TRUE((*loop)->add(task).ok());
  Event closing;
  const Subscription<const Event> wakeUp(closing, **loop);
  std::size_t refused = 0;
  {
    RefuseAllocations noMemory;
    closing.close();
    (*loop)->runUntil([&task] { return task.steps >= 2; });
    refused = noMemory.refused();
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(task.steps, 2) << "one step at once, one for the close";
}

}  // namespace
}  // namespace common

namespace common {
namespace {

[[maybe_unused]] void reportNoMemory() noexcept {
  constexpr char kLine[] = "no memory left\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

// Far more than any address space; a plain allocator answers with failure.
// Called as ::operator new, which the compiler may not leave out as it may
// an unused new-expression.
[[maybe_unused]] constexpr std::size_t kImpossible = std::size_t{1} << 60;

TEST(ExitOnOutOfMemory, EndsTheProcessWithItsLineAndStatusUntilThrowingIsBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process themselves on an impossible size";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        exitOnOutOfMemory(reportNoMemory, 42);
        ::operator delete(::operator new(kImpossible));
      },
      ::testing::ExitedWithCode(42), "^no memory left\n$");
  EXPECT_EXIT(
      {
        exitOnOutOfMemory(reportNoMemory, 42);
        throwOnOutOfMemory();
        try {
          ::operator delete(::operator new(kImpossible));
        } catch (const std::bad_alloc&) {
          ::_exit(7);
        }
      },
      ::testing::ExitedWithCode(7), "");
#endif
}

}  // namespace
}  // namespace common
