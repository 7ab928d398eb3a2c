// runVarlock in this process, with the real child-probe as the child: what
// is made before the start, refused at each step through a FaultyEnv, and
// when a signal reaches the child.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/env.h"
#include "common/launcher.h"
#include "tests/support/faulty_env.h"
#include "tests/support/scratch_directory.h"
#include "varlock/cmd/varlock/run_varlock.h"
#include "varlock/cmd/varlock/unsealer.h"
#include "varlock/tests/sealing.h"

#ifndef CHILD_PROBE_BINARY
#error "CHILD_PROBE_BINARY must name the probe program"
#endif

namespace varlock {
namespace {

namespace fs = std::filesystem;
using test_support::FaultyEnv;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

int openDescriptors() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

sigset_t currentMask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

struct Outcome {
  VarlockResult result;
  std::string out;  // the child's standard output
  std::string log;  // the launcher's lines
};

class InProcessLaunch : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // One launch of the probe with `args`, a record of one sealed value and
  // the text "some input", through `env` and `launcher`.
  Outcome launch(const std::vector<std::string>& args, common::Env& env,
                 common::Launcher& launcher = common::systemLauncher()) {
    const std::string record = "{\"Environment\":[{\"Name\":\"SECRET\",\"Value\":\"" +
                               testing::seal(keyBytes, "opened") + "\"}],\"Stdin\":\"some input\"}";
    const std::string input = scratch.write("record", record);
    const std::string out = scratch / "out";
    const std::string log = scratch / "log";
    common::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    common::UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    common::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    KeyUnsealer unsealer(std::make_unique<LauncherKey>(keyBytes));
    Outcome outcome;
    outcome.result = runVarlock(unsealer, CHILD_PROBE_BINARY, args, in.get(), outFd.get(),
                                STDERR_FILENO, {"PATH=/usr/bin:/bin"}, Logger(logFd.get()), launcher,
                                env);
    outcome.out = readFile(out);
    outcome.log = readFile(log);
    return outcome;
  }

  const testsupport::ScratchDirectory scratch{"varlock-in-process"};
  const std::string marker = scratch / "started";
  const testing::KeyBytes keyBytes = testing::randomKey();
};

TEST_F(InProcessLaunch, EveryRefusalBeforeTheStartEndsTheLaunchWithNoChild) {
  const std::vector<std::string> args = {"--touch", marker, "--stdin", "--env"};
  FaultyEnv counting;
  const Outcome fine = launch(args, counting);
  ASSERT_FALSE(fine.result.fatal || fine.result.error) << fine.log;
  EXPECT_EQ(fine.result.code, 0);
  EXPECT_EQ(lines(fine.out, "stdin-bytes="), std::vector<std::string>{"10"});
  EXPECT_EQ(lines(fine.out, "env=SECRET="), std::vector<std::string>{"opened"});
  ASSERT_TRUE(fs::remove(marker));
  // The launch asks for its descriptors through the Env, and for no thread.
  EXPECT_GE(counting.requests(FaultyEnv::Kind::pipe), 1);
  EXPECT_GE(counting.requests(FaultyEnv::Kind::signalFd), 1);
  EXPECT_EQ(counting.requests(FaultyEnv::Kind::thread), 0);

  const int descriptors = openDescriptors();
  const sigset_t mask = currentMask();
  for (const FaultyEnv::Kind kind : {FaultyEnv::Kind::thread, FaultyEnv::Kind::eventFd,
                                     FaultyEnv::Kind::pipe, FaultyEnv::Kind::signalFd}) {
    for (int n = 1; n <= counting.requests(kind); ++n) {
      SCOPED_TRACE("request " + std::to_string(n) + " of kind " + std::to_string(static_cast<int>(kind)));
      FaultyEnv faulty;
      faulty.refuse(kind, n, EMFILE);
      const Outcome refused = launch(args, faulty);
      ASSERT_TRUE(refused.result.error.has_value()) << refused.log;
      EXPECT_EQ(refused.result.error->message().rfind("Unable to extract error code: ", 0), 0u)
          << refused.result.error->message();
      EXPECT_NE(refused.result.error->message().find("too many open files"), std::string::npos)
          << refused.result.error->message();
      EXPECT_FALSE(fs::exists(marker));
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(openDescriptors(), descriptors);
      const sigset_t after = currentMask();
      EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&mask, SIGTERM));
      EXPECT_EQ(sigismember(&after, SIGCHLD), sigismember(&mask, SIGCHLD));
    }
  }
}

// Sends SIGTERM to this thread at a chosen moment: after the signalfd is
// made (before the start), or once the child has started (while the start
// is still under way for the launcher).
class SignallingEnv final : public common::Env {
 public:
  common::Result<common::UniqueFd> signalFd(const sigset_t& mask, int flags) override {
    auto made = Env::signalFd(mask, flags);
    ::raise(SIGTERM);
    return made;
  }
};

class SignallingLauncher final : public common::Launcher {
 public:
  common::Result<std::unique_ptr<common::Child>> start(common::Command command) override {
    auto started = common::start(std::move(command));
    ::raise(SIGTERM);
    return started;
  }
};

TEST_F(InProcessLaunch, ASignalBeforeTheStartIsDroppedOneDuringItIsForwarded) {
  // The probe ends by itself with status 5 unless SIGTERM ends it first.
  const std::vector<std::string> args = {"--sleep", "0.5", "--exit", "5"};
  {
    SignallingEnv env;
    const Outcome dropped = launch(args, env);
    ASSERT_FALSE(dropped.result.fatal || dropped.result.error) << dropped.log;
    EXPECT_EQ(dropped.result.code, 5);
  }
  SignallingLauncher launcher;
  const Outcome forwarded = launch(args, common::Env::system(), launcher);
  ASSERT_FALSE(forwarded.result.fatal || forwarded.result.error) << forwarded.log;
  EXPECT_EQ(forwarded.result.code, 128 + SIGTERM);
  EXPECT_EQ(forwarded.log, "");
}

}  // namespace
}  // namespace varlock
