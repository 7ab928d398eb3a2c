// Limits and hostile outputs, from outside: descriptors, address space and
// memory that run out at any step of the start or while the child runs, and
// standard streams or descriptor 3 that someone made non-blocking. The
// session never ends in std::terminate: a start that cannot be had is
// "Error: Unable to ..." with status 255 and no child, and a child that runs
// is stopped through the stopper, with its grace time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session_process.h"
#include "tests/support/scratch_directory.h"

namespace tavo_session::process_test {
namespace {

using namespace std::chrono_literals;

const std::string kProbe = CHILD_PROBE_BINARY;

// The messages of the session's own log lines, in order.
std::vector<std::string> logMessages(const std::string& err) {
  const std::string tag = "[tavo-session] ";
  std::vector<std::string> messages;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(tag);
    if (at != std::string::npos) messages.push_back(line.substr(at + tag.size()));
  }
  return messages;
}

bool logged(const std::string& err, const std::string& prefix) {
  for (const std::string& message : logMessages(err)) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

std::int64_t bigEndian(const std::string& bytes) {
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = value << 8 | byte;
  return static_cast<std::int64_t>(value);
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The session's address space right now, in bytes.
rlim_t addressSpaceOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A session whose start met a limit either failed before its child ran, with
// one "Error: Unable to ..." line, or ran its child ("touch ran; echo ran")
// as if nothing had happened. Its HTTP server may also have failed while
// the start went on ("Unable to initialize the HTTP server", which cancels
// the session): then the child was stopped through the stopper, if it had not
// ended already.
void expectClearOutcome(const SessionOutcome& run, const std::string& ranMarker, bool pidRecord) {
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  const bool ran = std::filesystem::exists(ranMarker);
  const std::vector<std::string> messages = logMessages(run.err);
  const std::string fd3 = run.fd3.substr(std::min(run.fd3.size(), run.fd3Filled));
  if (run.exitStatus == 255) {
    ASSERT_FALSE(messages.empty()) << run.err;
    EXPECT_TRUE(messages.back().starts_with("Error: Unable to ")) << run.err;
    EXPECT_FALSE(ran) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(fd3, "");
    return;
  }
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  if (pidRecord) {
    EXPECT_EQ(fd3.size(), 8u);
  }
  if (logged(run.err, "Unable to initialize the HTTP server: ")) {
    EXPECT_TRUE(ran || logged(run.err, "Terminated subprocess with signal: killed")) << run.err;
    return;
  }
  EXPECT_TRUE(ran) << run.err;
  EXPECT_EQ(maskStamps(run.out), "<T> ran\n") << run.err;
}

TEST(SessionLimits, DescriptorLimitAtEveryStepOfTheStart) {
  const testsupport::ScratchDirectory scratch("descriptor-limit");
  const std::string& dir = scratch.path();
  const std::string marker = dir + "/ran";
  const std::vector<std::string> variants[] = {{}, {"-d", dir}, {"-p"}, {"-d", dir, "-p"}};
  for (const auto& variant : variants) {
    const bool pid = !variant.empty() && variant.back() == "-p";
    // Below five the dynamic loader itself cannot open the libraries.
    for (rlim_t descriptors = 5; descriptors <= 28; ++descriptors) {
      SCOPED_TRACE((variant.empty() ? std::string("plain") : variant.front()) + (pid ? " -p" : "") +
                   ", descriptor limit " + std::to_string(descriptors));
      std::filesystem::remove(marker);
      Launch launch{.args = variant, .fd3 = pid ? Fd3::pipe : Fd3::closed};
      launch.args.insert(launch.args.end(), {"sh", "-c", "touch " + marker + "; echo ran"});
      launch.limits = {{RLIMIT_NOFILE, descriptors}};
      expectClearOutcome(runSession(launch), marker, pid);
    }
  }
}

TEST(SessionLimits, AddressSpaceLimitAtEveryStepOfTheStart) {
#ifdef TAVO_SESSION_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  const testsupport::ScratchDirectory scratch("address-space-limit");
  const std::string marker = scratch.path() + "/ran";
  int ran = 0;
  // Threads' stacks take most of it: from no thread at all to every one.
  for (rlim_t megabytes = 8; megabytes <= 120; megabytes += 4) {
    SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
    std::filesystem::remove(marker);
    const SessionOutcome run = runSession({.args = {"sh", "-c", "touch " + marker + "; echo ran"},
                                           .limits = {{RLIMIT_AS, megabytes << 20}}});
    // Too small for the dynamic loader: the session never ran.
    if (run.exitStatus == 127 && run.err.find("error while loading shared libraries") != std::string::npos) {
      continue;
    }
    ++ran;
    expectClearOutcome(run, marker, false);
  }
  EXPECT_GT(ran, 0);
}

// A hostile client can use up the session's address space. SIGTERM then
// still reaches the child as SIGINT, which it takes and ends on, well within
// its grace time: the signal task and the stopper need no memory.
TEST(SessionLimits, SigtermWithTheAddressSpaceUsedUpGivesTheChildItsGraceTime) {
#ifdef TAVO_SESSION_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  const testsupport::ScratchDirectory scratch("address-space-used-up");
  const std::string ready = scratch.path() + "/ready";
  std::chrono::steady_clock::time_point terminated;
  const SessionOutcome run = runSession(
      {.args = {"-g", "5", kProbe, "--trap", std::to_string(SIGINT), "--touch", ready,
                "--wait-signal", "--exit", "0"},
       .whileRunning = [&](pid_t session) {
         ASSERT_TRUE(waitForFile(ready, 5s));
         const rlim_t used = addressSpaceOf(session);
         ASSERT_GT(used, 0u);
         const rlimit none{used, used};
         ASSERT_EQ(::prlimit(session, RLIMIT_AS, &none, nullptr), 0);
         terminated = std::chrono::steady_clock::now();
         ASSERT_EQ(::kill(session, SIGTERM), 0);
       }});
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(logMessages(run.err),
            (std::vector<std::string>{"Received signal: terminated",
                                      "Terminating subprocess with interrupt ...",
                                      "Terminated subprocess with signal: interrupt"}))
      << run.err;
  EXPECT_NE(run.out.find(" caught=2\n"), std::string::npos) << run.out;
  EXPECT_LT(std::chrono::steady_clock::now() - terminated, 4s);
}

// The start waits on a full descriptor 3 with the child already running,
// and meanwhile the session's address space is used up. Whatever the rest
// of the run then cannot have, the child is stopped through the stopper: it
// gets SIGINT and ends on it, never SIGKILL out of an abort.
TEST(SessionLimits, MemoryUsedUpWhileTheStartWaitsOnAFullPidPipe) {
#ifdef TAVO_SESSION_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a small address space";
#endif
  const testsupport::ScratchDirectory scratch("memory-used-up-at-start");
  const std::string ready = scratch.path() + "/ready";
  const SessionOutcome run = runSession(
      {.args = {"-p", "-g", "5", kProbe, "--trap", std::to_string(SIGINT), "--touch", ready,
                "--wait-signal", "--exit", "0"},
       .fd3 = Fd3::pipe,
       .readDelay = 500ms,
       .fd3Full = true,
       .whileRunning = [&](pid_t session) {
         ASSERT_TRUE(waitForFile(ready, 5s));
         const rlim_t used = addressSpaceOf(session);
         const rlimit none{used, used};
         ASSERT_EQ(::prlimit(session, RLIMIT_AS, &none, nullptr), 0);
       },
       .terminateAfter = 3s});
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  EXPECT_TRUE(logged(run.err, "Terminated subprocess with signal: interrupt")) << run.err;
  EXPECT_NE(run.out.find(" caught=2\n"), std::string::npos) << run.out;
  if (run.exitStatus != 0) {
    EXPECT_EQ(run.exitStatus, 255);
    const std::vector<std::string> messages = logMessages(run.err);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().starts_with("Error: Unable to run the session: ")) << run.err;
  }
  EXPECT_EQ(run.fd3.size(), run.fd3Filled + 8);
}

// Whoever shares the session's stdout and stderr may have made them
// non-blocking: every line still arrives, each whole and in order.
TEST(SessionOutput, NonBlockingStandardStreamsLoseNoLine) {
  const SessionOutcome run = runSession({.args = {"sh", "-c", "seq 1 100000; seq 1 50000 >&2"},
                                         .readDelay = 1s,
                                         .nonBlockingOutputs = true});
  EXPECT_EQ(run.exitStatus, 0) << run.err.substr(0, 500);
  std::istringstream out(maskStamps(run.out));
  int expected = 1;
  for (std::string line; std::getline(out, line); ++expected) {
    ASSERT_EQ(line, "<T> " + std::to_string(expected));
  }
  EXPECT_EQ(expected - 1, 100000);
  std::istringstream err(maskStamps(withoutLogLines(run.err)));
  expected = 1;
  for (std::string line; std::getline(err, line); ++expected) {
    ASSERT_EQ(line, "<T> " + std::to_string(expected));
  }
  EXPECT_EQ(expected - 1, 50000);
}

// A full, non-blocking descriptor 3: the PID record waits for room and
// arrives whole once the caller reads, and the child runs on.
TEST(SessionOutput, FullNonBlockingPidPipeStillGetsTheRecord) {
  const SessionOutcome run = runSession({.args = {"-p", "sh", "-c", "echo $$"},
                                         .fd3 = Fd3::pipe,
                                         .readDelay = 1s,
                                         .fd3Full = true,
                                         .fd3NonBlocking = true});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_GT(run.fd3Filled, 0u);
  ASSERT_EQ(run.fd3.size(), run.fd3Filled + 8) << run.err;
  EXPECT_EQ(run.fd3.substr(0, run.fd3Filled), std::string(run.fd3Filled, 'f'));
  const std::string out = maskStamps(run.out);
  ASSERT_TRUE(out.starts_with("<T> ")) << out;
  EXPECT_EQ(bigEndian(run.fd3.substr(run.fd3Filled)), std::stoll(out.substr(4)));
}

}  // namespace
}  // namespace tavo_session::process_test
