/*
 * Checks that a SignalTask, subscribed and added to an event loop, takes SIGINT and SIGTERM sent
 * to this very process, logs each by name in order and cancels the context. SIGCHLD is handed out
 * once through takeChildSignal and is never logged. Once the task is gone, SIGTERM and SIGCHLD
 * must no longer be blocked in this thread.
 */
#include "tavo-session/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/event_loop.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

// Passing nullptr as the new set only reads the calling thread's current mask.
bool blocked(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Turns `loop` until `done` holds or two seconds have passed.
template <typename Done>
bool turnUntil(common::EventLoop& loop, Done done) {
  // The deadline is fixed once, so the wait is bounded by two seconds plus one turn of at most 100
  // ms.
  const auto giveUp = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < giveUp) loop.turn(100ms);
  // Checked once more so that a condition met on the last turn still counts.
  return done();
}

// The signals sent to this very process are taken on the loop: without the
// subscription the test binary would die of them.
TEST(SignalTaskTest, LogsEachSignalAndCancelsAndNotesTheChildsEnd) {
  common::StringWriter logOutput, debugOutput;
  SessionLogger logger(logOutput, true), debug(debugOutput, true);
  common::CancelContext ctx;
  {
    auto task = SignalTask::subscribe(logger, debug, ctx);
    ASSERT_TRUE(task.ok()) << task.error().message();
    auto loop = common::EventLoop::create(common::Clock::system());
    ASSERT_TRUE(loop.ok()) << loop.error().message();
    ASSERT_TRUE((*loop)->add(**task).ok());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(turnUntil(**loop, [&] { return ctx.cancelled(); }));
    // A second one is logged too, and cancelling again changes nothing.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(turnUntil(**loop, [&] { return logOutput.text().find("terminated") != std::string::npos; }));
    EXPECT_FALSE((*task)->takeChildSignal());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the atexit handlers and stdio flushes that the forked copy inherited.
    if (child == 0) ::_exit(0);
    bool childSignalled = false;
    // The flag latches because takeChildSignal consumes the signal: without it, the final done()
    // call in turnUntil would take again and return false.
    EXPECT_TRUE(turnUntil(**loop, [&] { return childSignalled = childSignalled || (*task)->takeChildSignal(); }));
    EXPECT_FALSE((*task)->takeChildSignal()) << "taken once";
    // Reaps the child so no zombie remains, since the task only notes SIGCHLD.
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  }
  // Read after the scope, so the task and loop have been destroyed before the log and masks are
  // checked.
  const std::string& text = logOutput.text();
  auto interrupt = text.find("[tavo-session] Received signal: interrupt\n");
  auto terminated = text.find("[tavo-session] Received signal: terminated\n");
  EXPECT_NE(interrupt, std::string::npos) << text;
  EXPECT_NE(terminated, std::string::npos) << text;
  EXPECT_LT(interrupt, terminated);
  EXPECT_EQ(text.find("child"), std::string::npos) << "SIGCHLD is not logged";
  EXPECT_EQ(debugOutput.text(), "");
  EXPECT_FALSE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGCHLD));
}

}  // namespace
}  // namespace tavo_session
