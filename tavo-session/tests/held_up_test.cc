// The session while someone outside it holds up what it writes or starts:
// a caller that leaves descriptor 3 full, a program file whose exec a write
// lease holds up, a reader of standard error that stops reading while the
// content floods it. Whatever waits, pings are answered, signals are taken
// at once and the stop goes on; each test records how long the ping and
// the signal took (ping_ms, signal_ms).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.h"
#include "tavo-session/tests/running_session.h"
#include "tests/support/scratch_directory.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavo_session::process_test::RunningSession;

const std::string kProbe = CHILD_PROBE_BINARY;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// How long one /ping on a fresh connection takes; nullopt when it gets no
// 200 within three seconds.
std::optional<std::chrono::milliseconds> timedPing(std::uint16_t port) {
  const auto start = Clock::now();
  try {
    http_test::Connection client(port, 3s);
    if (client.request("GET", "/ping").status != 200) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return since(start);
}

// What a session whose start is held up must still do, with -i 1: answer a
// ping and a scrape, cancel a second after the ping, log SIGTERM at once;
// and what it must not: signal a child whose start is not complete.
void servesWhileTheStartIsHeld(RunningSession& session) {
  const std::optional<std::chrono::milliseconds> ping = timedPing(session.port());
  ASSERT_TRUE(ping) << session.err();
  EXPECT_LT(*ping, 1s);
  ::testing::Test::RecordProperty("ping_ms", static_cast<int>(ping->count()));
  http_test::Connection scraper(session.port(), 3s);
  EXPECT_EQ(scraper.request("GET", "/metrics").status, 200u);
  EXPECT_TRUE(session.waitForLine("Canceling subprocess after ping idle duration exceeded ...", true, 3s))
      << session.err();

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  const auto received = session.waitForLine("Received signal: terminated", true, 3s);
  ASSERT_TRUE(received) << session.err();
  EXPECT_LT(*received - sent, 1s);
  ::testing::Test::RecordProperty(
      "signal_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*received - sent).count()));
  EXPECT_EQ(session.count("Terminating subprocess"), 0) << session.err();
}

const std::vector<std::string> kTerminationLines = {"Received signal", "Terminating subprocess",
                                                   "Terminated subprocess"};
const std::vector<std::string> kInterrupted = {"Received signal: terminated",
                                              "Terminating subprocess with interrupt ...",
                                              "Terminated subprocess with signal: interrupt"};

// The child ends on the SIGINT that the stopper sends once its start is
// complete.
const std::vector<std::string> kProbeWaitsForInterrupt = {"--trap", "2", "--wait-signal"};

std::vector<std::string> sessionArgs(std::vector<std::string> options, std::vector<std::string> command) {
  std::vector<std::string> args{"-v", "-a", "127.0.0.1:0", "-g", "5"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Fills the pipe's write end through a non-blocking description of our
// own, so that the session's stays blocking; returns the bytes written.
std::size_t fill(int writeEnd) {
  const int filling = ::open(("/proc/self/fd/" + std::to_string(writeEnd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filling < 0) throw std::runtime_error("open the pipe");
  const std::string filler(65536, 'f');
  std::size_t filled = 0;
  for (ssize_t written; (written = ::write(filling, filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(written);
  }
  ::close(filling);
  return filled;
}

// Reads `size` bytes, giving up after `limit` without any.
std::string readBytes(int fd, std::size_t size, std::chrono::milliseconds limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) break;
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::int64_t bigEndian(const std::string& bytes) {
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = value << 8 | byte;
  return static_cast<std::int64_t>(value);
}

TEST(HeldUpStart, FullPidPipe) {
  int fd3[2];
  ASSERT_EQ(::pipe2(fd3, O_CLOEXEC), 0);
  const std::size_t filled = fill(fd3[1]);
  std::vector<std::string> command{kProbe};
  command.insert(command.end(), kProbeWaitsForInterrupt.begin(), kProbeWaitsForInterrupt.end());
  RunningSession session({.args = sessionArgs({"-p", "-i", "1"}, command), .captureStdout = true, .fd3 = fd3[1]});
  ::close(fd3[1]);
  servesWhileTheStartIsHeld(session);

  // The caller reads: the record comes, the stopper acts on the
  // cancellation it was told of long ago, and the child gets its SIGINT.
  const std::string fd3Bytes = readBytes(fd3[0], filled + 8, 5s);
  ::close(fd3[0]);
  ASSERT_EQ(fd3Bytes.size(), filled + 8) << session.err();
  EXPECT_EQ(session.waitForExit(20s), 0) << session.err();
  EXPECT_EQ(bigEndian(fd3Bytes.substr(filled)), session.childPid());
  EXPECT_EQ(session.messages(kTerminationLines), kInterrupted) << session.err();
  EXPECT_NE(session.out().find(" caught=2\n"), std::string::npos) << session.out();
}

// A write lease on the program file: its exec waits until the lease is
// given up (or the system's lease-break time has passed). Whoever owns the
// file may take one.
class LeasedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lease holder hears of the break by SIGIO, which would end us.
    ::signal(SIGIO, SIG_IGN);
    std::filesystem::copy_file(kProbe, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    lease_ = ::open(program_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lease_, 0);
    if (::fcntl(lease_, F_SETLEASE, F_WRLCK) != 0) GTEST_SKIP() << "no write lease here: " << std::strerror(errno);
  }
  void TearDown() override { release(); }

  // Whether an exec of the program has begun to break the lease.
  bool waitForTheBreak(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (::fcntl(lease_, F_GETLEASE) == F_WRLCK) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  void release() {
    if (lease_ < 0) return;
    (void)::fcntl(lease_, F_SETLEASE, F_UNLCK);
    ::close(lease_);
    lease_ = -1;
  }

  const testsupport::ScratchDirectory scratch_{"leased-program"};
  const std::string program_ = scratch_.path() + "/program";
  int lease_ = -1;
};

TEST_F(LeasedProgram, HoldsUpTheStartAndNothingElse) {
  std::vector<std::string> command{program_};
  command.insert(command.end(), kProbeWaitsForInterrupt.begin(), kProbeWaitsForInterrupt.end());
  RunningSession session({.args = sessionArgs({"-i", "1"}, command), .captureStdout = true});
  ASSERT_TRUE(waitForTheBreak(5s)) << session.err();
  servesWhileTheStartIsHeld(session);
  EXPECT_EQ(session.count("Started session process"), 0) << "the exec still waits";

  // The exec completes; the child gets its SIGINT at once (perhaps before
  // it traps it: it ends on it either way).
  release();
  EXPECT_EQ(session.waitForExit(20s), 0) << session.err();
  EXPECT_EQ(session.messages(kTerminationLines), kInterrupted) << session.err();
}

// The children that the threads of `pid` have started and not yet reaped.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

// Gone, or a zombie for whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.find(") ");
  return state != std::string::npos && (line[state + 2] == 'Z' || line[state + 2] == 'X');
}

// The caller gives up on a session whose exec can never complete: the
// child must not outlive it.
TEST_F(LeasedProgram, KillingTheSessionMeanwhileLeavesNoChild) {
  RunningSession session({.args = sessionArgs({}, {program_})});
  ASSERT_TRUE(waitForTheBreak(5s)) << session.err();
  const std::vector<pid_t> children = childrenOf(session.pid());
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  EXPECT_EQ(session.waitForExit(5s), 128 + SIGKILL);
  const auto deadline = Clock::now() + 5s;
  while (!ended(children[0]) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ended(children[0])) << "the child still runs with the lease held";
}

// The content floods its standard error and the reader of the session's
// standard error stops reading. The session's own lines wait their turn;
// the signal they announce does not.
TEST(StuckStandardError, NeverHoldsUpTheStop) {
  const std::string line(200, '0');
  RunningSession session(
      {.args = sessionArgs({}, {"/bin/sh", "-c",
                                "yes " + line + " | head -n 5000 >&2 & exec \"$0\" --trap 2 --stdout ready --wait-signal",
                                kProbe}),
       .captureStdout = true});
  const std::uint16_t port = session.port();
  session.pause(true);
  ASSERT_TRUE(session.waitForLine(" ready", false)) << session.err();
  ASSERT_TRUE(session.waitUntilFull(true, 5s));

  // With -v every ping is logged twice: four of them make more lines than
  // the room a full pipe may have left in its last page.
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 4; ++i) {
    const std::optional<std::chrono::milliseconds> ping = timedPing(port);
    ASSERT_TRUE(ping) << "ping " << i;
    slowest = std::max(slowest, *ping);
  }
  EXPECT_LT(slowest, 1s);
  RecordProperty("ping_ms", static_cast<int>(slowest.count()));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  const auto caught = session.waitForLine(" caught=2", false, 3s);
  ASSERT_TRUE(caught) << "the child got no SIGINT while standard error was stuck";
  EXPECT_LT(*caught - sent, 1s);
  RecordProperty("signal_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*caught - sent).count()));

  session.resume(true);
  EXPECT_EQ(session.waitForExit(20s), 0);
  EXPECT_EQ(session.messages(kTerminationLines), kInterrupted);
  // Every line whole: the flood's own, or one of the session's.
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{9} (0{200}|\[tavo-session\] [^\n]+))");
  std::istringstream err(session.err());
  int flooded = 0;
  for (std::string text; std::getline(err, text);) {
    ASSERT_TRUE(std::regex_match(text, whole)) << text;
    flooded += text.ends_with(line) ? 1 : 0;
  }
  EXPECT_GT(flooded, 0);
  EXPECT_EQ(session.count("Left out"), 0) << "a few lines fit the queue";
}

}  // namespace
