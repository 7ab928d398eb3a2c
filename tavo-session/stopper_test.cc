#include "tavo-session/stopper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/event_loop.h"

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

// How the fake child answers a signal.
enum class Answer {
  ignored,  // delivered; the child goes on
  ends,     // delivered; the child ends, so every later signal finds it done
  fails,    // not delivered, for a reason other than the child's end
};

struct StopCase {
  const char* name;
  std::chrono::nanoseconds grace;
  bool cancel;         // the session is cancelled before the stopper starts
  bool alreadyReaped;  // the child ended before any signal (its output still draining)
  Answer onInterrupt, onKill;
  // The run closes `stopped` (child reaped, output drained) after this many
  // signals; 0: before the stopper starts.
  int stoppedAfter;
  std::vector<int> signals;  // what the stopper tried to send, in order
  int report;
  std::vector<std::string> lines;  // through logger, in order
};

const std::string kInterrupt = "Terminating subprocess with interrupt ...";
const std::string kKilled = "Terminating subprocess with killed ...";
const std::string kInterruptFailed =
    "Unable to send interrupt to process: " +
    common::Error::fromErrno(EPERM, "pidfd_send_signal").message();
const std::string kKillFailed =
    "Unable to send killed to process: " + common::Error::fromErrno(EPERM, "pidfd_send_signal").message();
constexpr auto kNoGrace = std::chrono::nanoseconds::zero();
// Longer than any test may run: the stopper must learn of the child's end
// from `stopped`, not from the clock.
constexpr auto kEndless = std::chrono::hours(1);
// Short enough that the grace runs out before the drain ends.
constexpr auto kBrief = std::chrono::nanoseconds(10ms);
constexpr auto kIgn = Answer::ignored;
constexpr auto kEnds = Answer::ends;
constexpr auto kFails = Answer::fails;

// Stands in for the child and for the run that reaps and drains it: records
// each signal and when it came, answers as the case says and closes
// `stopped` when the case's drain is over. Called on the loop's thread.
class FakeChild final : public Signalable {
 public:
  FakeChild(const StopCase& c, common::Event& stopped, const common::Clock& clock)
      : case_(c), stopped_(stopped), clock_(clock), done_(c.alreadyReaped) {}

  common::Status sendSignal(int signal) override {
    signals.push_back(signal);
    times.push_back(clock_.now());
    common::Status answer = respond(signal);
    if (static_cast<int>(signals.size()) == case_.stoppedAfter) stopped_.close();
    return answer;
  }

  std::vector<int> signals;
  std::vector<common::Clock::time_point> times;

 private:
  common::Status respond(int signal) {
    if (done_) return common::Error::processDone();
    switch (signal == SIGINT ? case_.onInterrupt : case_.onKill) {
      case Answer::ignored:
        return {};
      case Answer::ends:
        done_ = true;
        return {};
      case Answer::fails:
        return common::Error::fromErrno(EPERM, "pidfd_send_signal");
    }
    return {};
  }

  const StopCase& case_;
  common::Event& stopped_;
  const common::Clock& clock_;
  bool done_;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopperTest : public ::testing::TestWithParam<StopCase> {};

// The stopper on an event loop whose clock moves only when the test says:
// the grace holds to the nanosecond, and no test waits for it.
TEST_P(StopperTest, SignalsAndReportsExactlyOnce) {
  const StopCase& c = GetParam();
  common::StringWriter logOutput, debugOutput;
  SessionLogger logger(logOutput, true), debug(debugOutput, true);
  common::CancelContext ctx;
  common::Event stopped;
  common::ManualClock clock;
  auto loop = common::EventLoop::create(clock);
  ASSERT_TRUE(loop.ok()) << loop.error().message();
  FakeChild child(c, stopped, clock);
  Stopper stop(logger, debug, ctx, child, c.grace, stopped, clock);
  ASSERT_TRUE((*loop)->add(stop).ok());

  if (c.stoppedAfter == 0) stopped.close();
  if (c.cancel) ctx.cancel();
  stop.start();
  // Turns until the report, the clock moved on to each deadline the stopper
  // sets, and never further.
  for (int turn = 0; turn < 10 && !stop.report(); ++turn) {
    (*loop)->turn(common::Clock::duration::zero());
    if (!stop.report() && stop.deadline()) {
      ASSERT_LT(*stop.deadline() - clock.now(), std::chrono::hours(24)) << "a grace that never ends";
      clock.advance(*stop.deadline() - clock.now() - 1ns);
      (*loop)->turn(common::Clock::duration::zero());
      EXPECT_EQ(child.signals.size(), 1u) << "SIGKILL before the grace is over";
      clock.advance(1ns);
    }
  }

  ASSERT_TRUE(stop.report().has_value());
  EXPECT_EQ(*stop.report(), c.report);
  EXPECT_EQ(child.signals, c.signals);
  if (c.signals.size() == 2) {
    EXPECT_EQ(child.times[1] - child.times[0], c.grace);
  }
  EXPECT_EQ(messages(logOutput.text()), c.lines);
  EXPECT_EQ(messages(debugOutput.text()), std::vector<std::string>{"Starting stopper ..."});
  // The report is final: more turns, and the child's end, change nothing.
  stopped.close();
  ctx.cancel();
  clock.advance(std::chrono::hours(1));
  (*loop)->turn(common::Clock::duration::zero());
  EXPECT_EQ(*stop.report(), c.report);
  EXPECT_EQ(child.signals, c.signals);
}

// Before it is started the stopper does nothing, whatever comes.
TEST(StopperBeforeStart, SendsNothing) {
  common::StringWriter logOutput;
  SessionLogger logger(logOutput, true);
  common::CancelContext ctx;
  common::Event stopped;
  common::ManualClock clock;
  StopCase c{"unstarted", kNoGrace, true, false, Answer::ends, Answer::ends, 0, {}, 0, {}};
  FakeChild child(c, stopped, clock);
  Stopper stop(logger, logger, ctx, child, std::chrono::seconds(1), stopped, clock);
  ctx.cancel();
  stop.step(clock.now());
  EXPECT_EQ(child.signals, std::vector<int>{});
  EXPECT_EQ(stop.report(), std::nullopt);
  EXPECT_EQ(logOutput.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StopperTest,
    ::testing::Values(
        StopCase{"ChildEndsByItself", kEndless, false, false, kEnds, kEnds, 0, {}, 0, {}},
        // The child's end comes first: nothing is sent to a child that is gone.
        StopCase{"EndAndCancelBothReady", kEndless, true, false, kEnds, kEnds, 0, {}, 0, {}},
        StopCase{"InterruptEndsChild", kEndless, true, false, kEnds, kEnds, 1, {SIGINT}, SIGINT, {kInterrupt}},
        // A grace past the clock's range must not wrap into "already over".
        StopCase{"HugeGraceInterruptEndsChild", std::chrono::nanoseconds::max(), true, false, kEnds, kEnds, 1,
                 {SIGINT}, SIGINT, {kInterrupt}},
        StopCase{"KillAfterGrace", kBrief, true, false, kIgn, kEnds, 2, {SIGINT, SIGKILL}, SIGKILL,
                 {kInterrupt, kKilled}},
        StopCase{"NoGraceKillsAtOnce", kNoGrace, true, false, kIgn, kEnds, 1, {SIGKILL}, SIGKILL, {kKilled}},
        StopCase{"NegativeGraceKillsAtOnce", -1s, true, false, kEnds, kEnds, 1, {SIGKILL}, SIGKILL, {kKilled}},
        // The child is reaped, its output still draining: nothing to send.
        StopCase{"CancelWhileDraining", kEndless, true, true, kEnds, kEnds, 1, {SIGINT}, 0, {kInterrupt}},
        StopCase{"CancelWhileDrainingNoGrace", kNoGrace, true, true, kEnds, kEnds, 1, {SIGKILL}, 0, {kKilled}},
        // SIGINT ended the child, but the drain outlasts the grace: the
        // SIGKILL finds it finished and the report stays SIGINT.
        StopCase{"KillFindsChildFinished", kBrief, true, false, kEnds, kEnds, 2, {SIGINT, SIGKILL}, SIGINT,
                 {kInterrupt, kKilled}},
        // A delivery that fails otherwise is logged and counts as delivered.
        StopCase{"FailedInterruptStillWaitsTheGrace", kBrief, true, false, kFails, kEnds, 2, {SIGINT, SIGKILL},
                 SIGKILL, {kInterrupt, kInterruptFailed, kKilled}},
        StopCase{"FailedKillIsReported", kBrief, true, false, kIgn, kFails, 2, {SIGINT, SIGKILL}, SIGKILL,
                 {kInterrupt, kKilled, kKillFailed}}),
    [](const auto& test) { return std::string(test.param.name); });

// The stopper on a real child's handle, end to end: the interrupt reaches
// the process through its pidfd and ends it; the report follows the reap.
TEST(StopperOnRealChild, InterruptEndsIt) {
  common::StringWriter logOutput, debugOutput;
  SessionLogger logger(logOutput, true), debug(debugOutput, true);
  common::CancelContext ctx;
  common::Event stopped;
  auto loop = common::EventLoop::create(common::Clock::system());
  ASSERT_TRUE(loop.ok()) << loop.error().message();

  common::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo ready; exec sleep 30"};
  command.in = command.err = common::Stdio::nullDevice();
  command.out = common::Stdio::pipe();
  auto started = common::start(std::move(command));
  ASSERT_TRUE(started.ok()) << started.error().message();
  common::Child& child = **started;
  common::UniqueFd output = child.takeStdout();
  char ready[6];
  (void)!::read(output.get(), ready, sizeof ready);  // the sleep is about to run
  ChildProcess handle(child);
  Stopper stop(logger, debug, ctx, handle, kEndless, stopped, common::Clock::system());
  ASSERT_TRUE((*loop)->add(stop).ok());
  stop.start();

  ctx.cancel();
  (*loop)->turn(common::Clock::duration::zero());
  common::Status waited = child.wait();
  stopped.close();
  (*loop)->turn(common::Clock::duration::zero());

  EXPECT_EQ(stop.report(), SIGINT);
  EXPECT_EQ(messages(logOutput.text()), std::vector<std::string>{kInterrupt});
  ASSERT_FALSE(waited.ok());
  ASSERT_TRUE(WIFSIGNALED(waited.error().value())) << waited.error().message();
  EXPECT_EQ(WTERMSIG(waited.error().value()), SIGINT);
}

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
  ChildProcess handle(**started);
  for (int signal : {0, SIGINT, SIGKILL}) {
    common::Status result = handle.sendSignal(signal);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), common::Error::Kind::processDone);
  }
}

}  // namespace
}  // namespace tavo_session
