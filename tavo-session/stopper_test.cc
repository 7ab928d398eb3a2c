#include "tavo-session/stopper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

// The messages of a logger's lines, without their time stamps and tag.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto tag = line.find("[tavo-session] ");
    result.push_back(tag == std::string::npos ? line : line.substr(tag + 15));
  }
  return result;
}

enum class Cancel { never, atOnce, afterReap };

struct StopCase {
  const char* name;
  const char* script;  // run by /bin/sh -c
  std::chrono::nanoseconds grace;
  Cancel cancel;
  std::chrono::milliseconds drain;  // from the reap until `stopped` closes
  int report;
  std::vector<std::string> lines;  // through logger, in order
  int endedBy;                     // the signal that ended the child; 0: it exited
  std::chrono::milliseconds atLeast, below;  // how long the child lived after the cancel
};

class StopperTest : public ::testing::TestWithParam<StopCase> {};

// Plays the session run around a real child: cancels when the case says,
// reaps the child, drains, closes `stopped` and only then takes the report.
TEST_P(StopperTest, ReportsExactlyOnce) {
  const StopCase& c = GetParam();
  common::StringWriter logOutput, debugOutput;
  SessionLogger logger(logOutput, true), debug(debugOutput, true);
  common::CancelContext ctx;
  common::Event stopped;
  common::Channel<int> sentSignal(0);

  common::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", c.script};
  command.in = command.err = common::Stdio::nullDevice();
  command.out = common::Stdio::pipe();
  auto started = common::start(std::move(command));
  ASSERT_TRUE(started.ok()) << started.error().message();
  common::Child& child = **started;
  // Scripts that set up signal handling say "ready" once it is in place.
  common::UniqueFd output = child.takeStdout();
  char ready[6];
  (void)!::read(output.get(), ready, sizeof ready);
  childProcess handle(child);
  stopper stop(logger, debug, ctx, handle, c.grace, stopped, sentSignal);
  std::thread task([&] { stop.run(); });

  auto cancelled = common::Clock::now();
  if (c.cancel == Cancel::atOnce) ctx.cancel();
  common::Status waited = child.wait();
  auto ended = common::Clock::now();
  if (c.cancel == Cancel::afterReap) ctx.cancel();
  std::this_thread::sleep_for(c.drain);
  stopped.close();
  std::optional<int> report = sentSignal.receive();
  task.join();

  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, c.report);
  EXPECT_EQ(messages(logOutput.text()), c.lines);
  EXPECT_EQ(messages(debugOutput.text()), std::vector<std::string>{"Starting stopper ..."});
  if (c.endedBy == 0) {
    EXPECT_TRUE(waited.ok() || WIFEXITED(waited.error().value())) << waited.error().message();
  } else {
    ASSERT_FALSE(waited.ok());
    ASSERT_TRUE(WIFSIGNALED(waited.error().value())) << waited.error().message();
    EXPECT_EQ(WTERMSIG(waited.error().value()), c.endedBy);
  }
  if (c.cancel == Cancel::atOnce) {
    EXPECT_GE(ended - cancelled, c.atLeast);
    EXPECT_LT(ended - cancelled, c.below);
  }
  // No second report.
  EXPECT_FALSE(sentSignal.trySend(-1));
}

const std::string interrupt = "Terminating subprocess with interrupt ...";
const std::string killed = "Terminating subprocess with killed ...";
constexpr auto noGrace = std::chrono::nanoseconds::zero();

INSTANTIATE_TEST_SUITE_P(
    Paths, StopperTest,
    ::testing::Values(
        StopCase{"ChildEndsByItself", "exit 3", 1s, Cancel::never, 0ms, 0, {}, 0, 0ms, 0ms},
        StopCase{"InterruptEndsChild", "echo ready; exec sleep 30", 1s, Cancel::atOnce, 0ms, SIGINT,
                 {interrupt}, SIGINT, 0ms, 900ms},
        StopCase{"KillAfterGrace", "trap '' INT; echo ready; exec sleep 30", 1s, Cancel::atOnce, 0ms, SIGKILL,
                 {interrupt, killed}, SIGKILL, 900ms, 2500ms},
        StopCase{"NoGraceKillsAtOnce", "trap '' INT; echo ready; exec sleep 30", noGrace, Cancel::atOnce, 0ms,
                 SIGKILL, {killed}, SIGKILL, 0ms, 900ms},
        StopCase{"NegativeGraceKillsAtOnce", "echo ready; exec sleep 30", -1s, Cancel::atOnce, 0ms, SIGKILL,
                 {killed}, SIGKILL, 0ms, 900ms},
        // The child is reaped, its output still draining: nothing to send.
        StopCase{"CancelWhileDraining", "exit 3", 1s, Cancel::afterReap, 300ms, 0, {interrupt}, 0,
                 0ms, 0ms},
        StopCase{"CancelWhileDrainingNoGrace", "exit 3", noGrace, Cancel::afterReap, 300ms, 0,
                 {killed}, 0, 0ms, 0ms},
        // SIGINT ended the child, but the drain outlasts the grace: the
        // SIGKILL finds it finished and the report stays SIGINT.
        StopCase{"KillFindsChildFinished", "echo ready; exec sleep 30", 500ms, Cancel::atOnce, 1000ms, SIGINT,
                 {interrupt, killed}, SIGINT, 0ms, 900ms}),
    [](const auto& test) { return std::string(test.param.name); });

// A handle whose child has been reaped never signals again, even though its
// PID may already belong to another process.
TEST(ChildProcessTest, ReapedChildIsDone) {
  common::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exit 0"};
  command.in = command.out = command.err = common::Stdio::nullDevice();
  auto started = common::start(std::move(command));
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_TRUE((*started)->wait().ok());
  childProcess handle(**started);
  for (int signal : {0, SIGINT, SIGKILL}) {
    common::Status result = handle.Signal(signal);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), common::Error::Kind::processDone);
  }
}

}  // namespace
}  // namespace tavo_session
