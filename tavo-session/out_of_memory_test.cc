// The stop path with no memory left: a hostile client can use up the
// session's address space, and SIGTERM must still be logged and turned into
// SIGINT, the grace time and SIGKILL for the child. The thread under test
// gets no memory at all here (tests/support/allocation_refusal.h); the
// child and the helpers run on threads of their own, which do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "common/event_loop.h"
#include "common/error.h"
#include "common/signal_subscription.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "common/writer.h"
#include "tavo-session/session_logger.h"
#include "tavo-session/signals.h"
#include "tavo-session/stopper.h"
#include "tavo-session/task_boundary.h"
#include "tests/support/allocation_refusal.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;
using test_support::RefuseAllocations;

// What the session's main does before its first thread.
class PrebuiltErrors : public ::testing::Environment {
 public:
  void SetUp() override {
    common::prebuildErrors();
    prebuildOutOfMemoryError();
  }
};
const auto* const kPrebuiltErrors = ::testing::AddGlobalTestEnvironment(new PrebuiltErrors);

// A log whose writes need no memory: a pipe, read once the test is done.
class PipeLog {
 public:
  PipeLog() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    writer_.emplace(write_.get(), "log pipe");
  }
  common::Writer& writer() { return *writer_; }

  // The lines written so far, stamps replaced by "<T>".
  std::vector<std::string> lines() {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(read_.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} )");
    std::vector<std::string> found;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      found.push_back(std::regex_replace(text.substr(start, end - start), kStamp, "<T> "));
    }
    return found;
  }

 private:
  common::UniqueFd read_, write_;
  std::optional<common::FdWriter> writer_;
};

TEST(OutOfMemory, LogLinesNeedNoMemory) {
  PipeLog log;
  SessionLogger logger(log.writer(), true);
  const std::string longMessage(Logger::kInlineMessage + 100, 'x');
  std::size_t refused = 0;
  {
    RefuseAllocations noMemory;
    logger.printf("Received signal: {}", "terminated");
    logger.printf("Terminating subprocess with {} ... {}", "interrupt", 42);
    // Too long for the stack: cut to what fits rather than lost.
    logger.printf("{}", longMessage);
    refused = noMemory.refused();
  }
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<T> [tavo-session] Received signal: terminated");
  EXPECT_EQ(lines[1], "<T> [tavo-session] Terminating subprocess with interrupt ... 42");
  EXPECT_EQ(lines[2], "<T> [tavo-session] " + longMessage.substr(0, Logger::kInlineMessage));
  // Only the long line asked for memory.
  EXPECT_GE(refused, 1u);
}

TEST(OutOfMemory, SignalTaskLogsAndCancels) {
  PipeLog log;
  SessionLogger logger(log.writer(), true), debug(log.writer(), false);
  common::CancelContext ctx;
  auto task = SignalTask::subscribe(logger, debug, ctx);
  ASSERT_TRUE(task.ok()) << task.error().message();
  auto loop = common::EventLoop::create(common::Clock::system());
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  ASSERT_TRUE((*loop)->add(**task).ok());
  // Sent to this thread alone, which blocks it: it waits in the subscription.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  std::size_t refused = 0;
  {
    RefuseAllocations noMemory;
    (*loop)->turn(std::chrono::seconds(5));
    refused = noMemory.refused();
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"<T> [tavo-session] Received signal: terminated"});
}

// A child that ends on SIGINT, as most content does.
std::unique_ptr<common::Child> childEndingOnInterrupt() {
  common::Command command;
  command.program = CHILD_PROBE_BINARY;
  command.args = {"--trap", std::to_string(SIGINT), "--wait-signal", "--exit", "0"};
  command.out = common::Stdio::nullDevice();
  auto started = common::start(std::move(command));
  EXPECT_TRUE(started.ok()) << started.error().message();
  return started.ok() ? std::move(started).value() : nullptr;
}

TEST(OutOfMemory, StopperGivesTheChildItsGraceTime) {
  struct Case {
    const char* name;
    bool reapedFirst;  // the child ended and was reaped before the cancellation
    int report;
    std::vector<std::string> log;
  } cases[] = {
      {"child running", false, SIGINT,
       {"<T> [tavo-session] Terminating subprocess with interrupt ..."}},
      // The handle answers "process done" without allocating that answer.
      {"child already reaped", true, 0,
       {"<T> [tavo-session] Terminating subprocess with interrupt ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeLog log;
    SessionLogger logger(log.writer(), true), debug(log.writer(), false);
    std::unique_ptr<common::Child> child = childEndingOnInterrupt();
    ASSERT_NE(child, nullptr);
    if (c.reapedFirst) {
      ASSERT_TRUE(child->signal(SIGKILL).ok());
      (void)child->wait();
      ASSERT_TRUE(child->reaped());
    }
    common::CancelContext ctx;
    ctx.cancel();
    common::Event stopped;
    auto loop = common::EventLoop::create(common::Clock::system());
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    ChildProcess handle(*child);
    Stopper stop(logger, debug, ctx, handle, 20s, stopped, common::Clock::system());
    ASSERT_TRUE((*loop)->add(stop).ok());
    const common::Subscription<const common::Event> wakeUp(stopped, **loop);
    // What the run does beside the stopper: reap the child, then close
    // `stopped`. On a thread with memory.
    std::thread reaper([&] {
      if (c.reapedFirst) return;  // `stopped` comes only after the drain
      (void)child->wait();
      stopped.close();
    });
    const auto began = std::chrono::steady_clock::now();
    std::size_t refused = 0;
    {
      RefuseAllocations noMemory;
      stop.start();
      (*loop)->runUntil([&stop] { return stop.report().has_value(); });
      refused = noMemory.refused();
    }
    reaper.join();
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(stop.report(), c.report);
    EXPECT_EQ(log.lines(), c.log);
    // The child ended on the SIGINT, well within its grace time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

}  // namespace
}  // namespace tavo_session
