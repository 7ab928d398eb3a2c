#include "tavo-session/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

bool blocked(int signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// The signal sent to this very process is taken by the task: without its
// subscription the test binary would die of it.
TEST(SignalTaskTest, LogsEachSignalAndCancels) {
  common::StringWriter logOutput, debugOutput;
  SessionLogger logger(logOutput, true), debug(debugOutput, true);
  common::CancelContext ctx;
  {
    auto task = SignalTask::start(logger, debug, ctx);
    ASSERT_TRUE(task.ok()) << task.error().message();
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(ctx.done().waitFor(2s));
    // A second one is logged too, and cancelling again changes nothing.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  }
  // The task was stopped and joined above, after taking what had arrived.
  const std::string& text = logOutput.text();
  auto interrupt = text.find("[tavo-session] Received signal: interrupt\n");
  auto terminated = text.find("[tavo-session] Received signal: terminated\n");
  EXPECT_NE(interrupt, std::string::npos) << text;
  EXPECT_NE(terminated, std::string::npos) << text;
  EXPECT_LT(interrupt, terminated);
  EXPECT_EQ(debugOutput.text(), "");
  EXPECT_FALSE(blocked(SIGTERM));
}

}  // namespace
}  // namespace tavo_session
