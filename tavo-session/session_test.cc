#include "tavo-session/session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/launcher.h"
#include "common/unique_fd.h"
#include "common/writer.h"
#include "tests/support/faulty_env.h"
#include "tests/support/recording_launcher.h"

namespace tavo_session {
namespace {

TEST(ExitCodeFromError, ChildStatusesAndOtherErrors) {
  struct Case {
    const char* name;
    common::Status wait;
    int code;
    const char* error;  // nullptr: none
  } cases[] = {
      {"success", common::Status(), 0, nullptr},
      {"exit 3", common::Error::childStatus(3 << 8, "exit status 3"), 3, nullptr},
      {"exit 255", common::Error::childStatus(255 << 8, "exit status 255"), 255, nullptr},
      {"SIGINT", common::Error::childStatus(SIGINT, "signal: interrupt"), 130, nullptr},
      {"SIGKILL", common::Error::childStatus(SIGKILL, "signal: killed"), 137, nullptr},
      {"SIGSEGV with core", common::Error::childStatus(SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"), 139, nullptr},
      {"stopped", common::Error::childStatus(0x137f, "stop signal"), -1, nullptr},
      {"wait failed", common::Error::fromErrno(ECHILD, "wait"), -1,
       "Unable to determine command exit status: wait: "},
      // Only the kind itself counts, not the same kind wrapped in another error.
      {"wrapped child status",
       common::Error::wrap("outer: ", common::Error::childStatus(3 << 8, "exit status 3")), -1,
       "Unable to determine command exit status: outer: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionResult result = exitCodeFromError(c.wait);
    EXPECT_EQ(result.code, c.code);
    if (c.error == nullptr) {
      EXPECT_FALSE(result.error.has_value());
    } else {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_TRUE(result.error->message().starts_with(c.error)) << result.error->message();
      ASSERT_NE(result.error->cause(), nullptr);
    }
  }
}

// The child as handed to the launcher: the program and its arguments as
// given, our stdin descriptor as it is, and the write ends of two fresh pipes
// (no standard descriptor of ours). A refused start is reported with the
// hint for its errno, and the run leaves none of its descriptors open.
TEST(RunTavoSession, ChildAsHandedToTheLauncher) {
  common::StringWriter log, stdoutStream, stderrStream, pidout;
  SessionLogger logger(log, true), debug(log, false);
  Configuration config;
  config.address = "127.0.0.1:0";
  int stdinPipe[2];
  ASSERT_EQ(::pipe2(stdinPipe, O_CLOEXEC), 0);
  test_support::RecordingLauncher launcher(common::Error::fromErrno(EACCES, "fork/exec /srv/app"));

  const SessionResult result = runTavoSession(logger, debug, config, "/srv/app", {"--port", "8080"},
                                              stdinPipe[0], stdoutStream, stderrStream, pidout,
                                              launcher);
  EXPECT_EQ(result.code, -1);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->message(),
            "Unable to start command; confirm the path is executable: fork/exec /srv/app: "
            "permission denied");
  EXPECT_EQ(result.error->systemErrno(), EACCES);
  EXPECT_EQ(pidout.text(), "") << "no PID record without a child";

  const std::vector<common::Command> commands = launcher.commands();
  ASSERT_EQ(commands.size(), 1u);
  const common::Command& command = commands[0];
  EXPECT_EQ(command.program, "/srv/app");
  EXPECT_EQ(command.args, (std::vector<std::string>{"--port", "8080"}));
  EXPECT_FALSE(command.environment.has_value());
  EXPECT_FALSE(command.searchPath.has_value());
  EXPECT_EQ(command.in.mode, common::Stdio::Mode::fd);
  EXPECT_EQ(command.in.fd, stdinPipe[0]);
  for (const common::Stdio& output : {command.out, command.err}) {
    EXPECT_EQ(output.mode, common::Stdio::Mode::fd);
    EXPECT_GT(output.fd, STDERR_FILENO);
    EXPECT_NE(output.fd, stdinPipe[0]);
    EXPECT_NE(output.fd, stdinPipe[1]);
    EXPECT_EQ(::fcntl(output.fd, F_GETFD), -1) << "the pipe was closed on the way out";
  }
  EXPECT_NE(command.out.fd, command.err.fd);
  EXPECT_EQ(::fcntl(stdinPipe[0], F_GETFD), FD_CLOEXEC) << "the caller's stdin stays the caller's";
  ::close(stdinPipe[0]);
  ::close(stdinPipe[1]);
}

// Starts children for real over a given Env and counts those that started.
class CountingLauncher final : public common::Launcher {
 public:
  explicit CountingLauncher(common::Env& env) : real_(env) {}
  common::Result<std::unique_ptr<common::Child>> start(common::Command command) override {
    auto started = real_.start(std::move(command));
    if (started) ++started_;
    return started;
  }
  int started() const { return started_.load(); }

 private:
  common::SystemLauncher real_;
  std::atomic<int> started_{0};
};

struct EnvRun {
  SessionResult result;
  int childrenStarted = 0;
};

// One whole session of a child that exits at once, every thread and
// descriptor asked of `env`.
EnvRun runWithEnv(common::Env& env) {
  common::DiscardWriter log, output, pidout;
  SessionLogger logger(log, true), debug(log, false);
  Configuration config;
  config.address = "127.0.0.1:0";
  config.frequency = std::chrono::seconds(1);
  const common::UniqueFd stdinFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  CountingLauncher launcher(env);
  EnvRun run;
  run.result = runTavoSession(logger, debug, config, "/bin/sh", {"-c", "exit 0"}, stdinFd.get(),
                              output, output, pidout, launcher, env);
  run.childrenStarted = launcher.started();
  return run;
}

// Limits refuse threads (a process limit, a full PID cgroup, no room for a
// stack) and descriptors at any step of the start. Every such step is asked
// of the Env before the child starts, so each refusal, in turn, is a failed
// start with its cause and no child: first the requests of a normal session
// are counted, then each one is refused alone.
TEST(RunTavoSession, EveryRefusedThreadOrDescriptorFailsTheStartWithoutAChild) {
  using Kind = test_support::FaultyEnv::Kind;
  test_support::FaultyEnv counting;
  const EnvRun normal = runWithEnv(counting);
  ASSERT_EQ(normal.result.code, 0) << (normal.result.error ? normal.result.error->message() : "");
  ASSERT_EQ(normal.childrenStarted, 1);
  // The threads a session asks for: the HTTP server's first worker and one
  // output forwarder per stream. Everything else that waits shares the
  // event loop of the run's own thread; more workers start only as
  // concurrent clients come.
  EXPECT_EQ(counting.requests(Kind::thread), 3);

  const struct {
    Kind kind;
    const char* name;
    int errnum;
  } kinds[] = {{Kind::thread, "thread", EAGAIN},
               {Kind::eventFd, "eventfd", EMFILE},
               {Kind::pipe, "pipe", EMFILE},
               {Kind::signalFd, "signalfd", EMFILE},
               {Kind::socket, "socket", EMFILE},
               {Kind::libraryDescriptors, "the HTTP worker's descriptors", EMFILE}};
  for (const auto& kind : kinds) {
    const int requests = counting.requests(kind.kind);
    EXPECT_GT(requests, 0) << kind.name;
    for (int n = 1; n <= requests; ++n) {
      SCOPED_TRACE(std::string(kind.name) + " request " + std::to_string(n));
      test_support::FaultyEnv env;
      env.refuse(kind.kind, n, kind.errnum);
      const EnvRun run = runWithEnv(env);
      EXPECT_EQ(run.result.code, -1);
      ASSERT_TRUE(run.result.error.has_value());
      EXPECT_TRUE(run.result.error->message().starts_with("Unable to ")) << run.result.error->message();
      EXPECT_EQ(run.result.error->systemErrno(), kind.errnum) << run.result.error->message();
      EXPECT_EQ(run.childrenStarted, 0) << run.result.error->message();
    }
  }
}

}  // namespace
}  // namespace tavo_session
