// The session's termination as the server sees it: signals to the real
// binary, the log lines it writes, and its exit status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavo-session/tests/running_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavo_session::process_test::RunningSession;

const std::string kProbe = CHILD_PROBE_BINARY;

// One running session, its standard output and error read line by line as
// they come.
RunningSession::Options live(std::vector<std::string> args) {
  std::vector<std::string> all{"-a", "127.0.0.1:0", "-v"};
  all.insert(all.end(), args.begin(), args.end());
  return {.args = std::move(all), .captureStdout = true};
}

const std::vector<std::string> kTerminationLines = {"Received signal", "Terminating subprocess",
                                                   "Terminated subprocess", "Unable to send"};

struct SignalCase {
  const char* name;
  int signal;
  std::string grace;
  bool childIgnoresInterrupt;
  std::vector<std::string> lines;
  // From the first "Terminating" line to the last one.
  Clock::duration atLeast, below;
};

class SessionSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SessionSignalTest, StopsChildAndExitsWithZero) {
  const SignalCase& c = GetParam();
  std::vector<std::string> args = {"-g", c.grace, kProbe};
  if (c.childIgnoresInterrupt) args.insert(args.end(), {"--ignore", "2"});
  args.insert(args.end(), {"--stdout", "ready", "--sleep", "30"});
  RunningSession session(live(args));
  // The probe echoes its arguments first ("arg=ready"); the line that
  // counts is its own, after the stamp.
  ASSERT_TRUE(session.waitForLine(" ready", false)) << session.err();

  ASSERT_EQ(::kill(session.pid(), c.signal), 0);
  auto first = session.waitForLine("Terminating subprocess");
  auto reported = session.waitForLine("Terminated subprocess");
  EXPECT_EQ(session.waitForExit(20s), 0) << session.err();
  EXPECT_EQ(session.messages(kTerminationLines), c.lines) << session.err();
  ASSERT_TRUE(first && reported);
  auto last = c.lines.size() > 3 ? session.waitForLine("Terminating subprocess with killed") : first;
  EXPECT_GE(*last - *first, c.atLeast);
  EXPECT_LT(*last - *first, c.below);
  EXPECT_LT(*reported - *last, 500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SessionSignalTest,
    ::testing::Values(
        SignalCase{"TermKillsChildThatIgnoresInterrupt", SIGTERM, "1", true,
                   {"Received signal: terminated", "Terminating subprocess with interrupt ...",
                    "Terminating subprocess with killed ...", "Terminated subprocess with signal: killed"},
                   900ms, 2500ms},
        SignalCase{"InterruptEndsChild", SIGINT, "1", false,
                   {"Received signal: interrupt", "Terminating subprocess with interrupt ...",
                    "Terminated subprocess with signal: interrupt"},
                   0ms, 1ms},
        SignalCase{"NoGraceSendsOnlyKill", SIGTERM, "0", true,
                   {"Received signal: terminated", "Terminating subprocess with killed ...",
                    "Terminated subprocess with signal: killed"},
                   0ms, 1ms},
        SignalCase{"NegativeGraceSendsOnlyKill", SIGTERM, "-1", false,
                   {"Received signal: terminated", "Terminating subprocess with killed ...",
                    "Terminated subprocess with signal: killed"},
                   0ms, 1ms}),
    [](const auto& test) { return std::string(test.param.name); });

// A second signal may be merged with the first or logged on its own; either
// way there is one termination sequence.
TEST(SessionEndTest, RepeatedSignalsStopTheChildOnce) {
  RunningSession session(live({"-g", "1", kProbe, "--stdout", "ready", "--sleep", "30"}));
  ASSERT_TRUE(session.waitForLine(" ready", false)) << session.err();
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  EXPECT_EQ(session.waitForExit(20s), 0) << session.err();
  const auto received = session.messages({"Received signal"});
  EXPECT_GE(received.size(), 1u);
  EXPECT_LE(received.size(), 2u);
  EXPECT_EQ(session.messages({"Terminat"}),
            (std::vector<std::string>{"Terminating subprocess with interrupt ...",
                                      "Terminated subprocess with signal: interrupt"}))
      << session.err();
}

// A child that ends by itself passes on its status; nothing is sent to it.
TEST(SessionEndTest, ChildThatExitsByItselfKeepsItsStatus) {
  RunningSession session(live({"-g", "1", kProbe, "--sleep", "0.3", "--exit", "3"}));
  EXPECT_EQ(session.waitForExit(20s), 3) << session.err();
  EXPECT_EQ(session.messages(kTerminationLines), std::vector<std::string>{}) << session.err();
  EXPECT_EQ(session.messages({"Starting stopper ...", "Starting monitor ..."}).size(), 2u)
      << session.err();
  // The first sample is taken at once, while the child still runs.
  EXPECT_EQ(session.messages({"Current process metrics: {StartTimeSeconds:0 "}), std::vector<std::string>{});
  EXPECT_FALSE(session.messages({"Current process metrics: {StartTimeSeconds:"}).empty())
      << session.err();
}

// The child has been reaped, but a background process still holds its
// output, so the drain takes a second: a cancellation then sends nothing,
// and the child's own status stands.
TEST(SessionEndTest, CancelWhileDrainingKeepsChildStatus) {
  RunningSession session(live({"-g", "1", "/bin/sh", "-c", "sleep 2 & exit 3"}));
  pid_t child = session.childPid();
  ASSERT_GT(child, 0) << session.err();
  const std::string proc = "/proc/" + std::to_string(child);
  struct stat info {};
  auto deadline = Clock::now() + 5s;
  while (::stat(proc.c_str(), &info) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_NE(::stat(proc.c_str(), &info), 0) << "child not reaped";

  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  EXPECT_EQ(session.waitForExit(20s), 3) << session.err();
  EXPECT_EQ(session.messages(kTerminationLines),
            (std::vector<std::string>{"Received signal: terminated", "Terminating subprocess with interrupt ..."}))
      << session.err();
}

}  // namespace
