/*
 * Tests run's refusal of the superuser, the command runRenderCommand hands to the launcher, the
 * mapping from child outcomes to exit statuses, and the Logger's line format. Log output goes into
 * a pipe whose read end is drained after the write end is closed. Each RecordingLauncher fails
 * every start with the error it was given and keeps the commands it received.
 */
#include "tavo-pendrel/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavo-pendrel/logger.h"
#include "tavo-pendrel/render.h"
#include "tests/support/recording_launcher.h"

namespace pendrel {
namespace {

TEST(Run, SuperuserRefusalReadsTheHookOnlyAndDoesNothingElse) {
  ::unsetenv("NO_COLOR");
  // Counts reads of the hook; the refusal must read it exactly once.
  int calls = 0;
  Configuration config;
  config.pendrelBinary = "/nonexistent/pendrel";
  config.osGeteuid = [&] {
    ++calls;
    return uid_t{0};
  };
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Logger logger(pipeEnds[1]);
  Logger debug(pipeEnds[1]);
  // Any start attempt would be recorded, so an empty command list shows the render step was never
  // reached.
  test_support::RecordingLauncher launcher(common::Error("no child may start"));
  common::Status status = run(logger, debug, config, launcher);
  ::close(pipeEnds[1]);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), common::Error::Kind::plain);
  EXPECT_EQ(status.error().message(), "Not allowed to run as root");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::getenv("NO_COLOR"), nullptr) << "the environment step never ran";
  EXPECT_TRUE(launcher.commands().empty());
  char buffer[64];
  // A read of 0 bytes is end of file: the write end is closed and nothing was written.
  EXPECT_EQ(::read(pipeEnds[0], buffer, sizeof buffer), 0) << "nothing was logged";
  ::close(pipeEnds[0]);

  // Any non-zero uid passes.
  config.osGeteuid = [] { return uid_t{1000}; };
  EXPECT_TRUE(enforceUnprivilegedUser(config).ok());
}

// The render tool gets the file names after "render", the null device as
// its input and our own output and error; a start failure is the error
// exitCodeFromError gives for it.
TEST(Run, RenderCommandAsHandedToTheLauncher) {
  Configuration config;
  config.pendrelBinary = "/opt/pendrel/bin/pendrel";
  config.filenames = {"index.md", "about.md"};
  // An EACCES start error carries no child status, so runRenderCommand reports it as the "Unable
  // to determine" error.
  test_support::RecordingLauncher launcher(
      common::Error::fromErrno(EACCES, "fork/exec /opt/pendrel/bin/pendrel"));
  auto started = runRenderCommand(config, launcher);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "Unable to determine subcommand exit status: fork/exec /opt/pendrel/bin/pendrel: "
            "permission denied");
  const std::vector<common::Command> commands = launcher.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, "/opt/pendrel/bin/pendrel");
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{"render", "index.md", "about.md"}));
  EXPECT_EQ(commands[0].in.mode, common::Stdio::Mode::nullDevice);
  EXPECT_EQ(commands[0].out.mode, common::Stdio::Mode::inherit);
  EXPECT_EQ(commands[0].err.mode, common::Stdio::Mode::inherit);
  EXPECT_FALSE(commands[0].environment.has_value()) << "the environment run() prepared, as it is";
}

TEST(Run, ExitCodeFromOutcome) {
  struct Case {
    common::Status outcome;
    int expected;
  };
  const Case cases[] = {
      {common::Status(), 0},
      {common::Error::childStatus(3 << 8, "exit status 3"), 3},
      {common::Error::childStatus(255 << 8, "exit status 255"), 255},
      {common::Error::childStatus(SIGKILL, "signal: killed"), 137},
      {common::Error::childStatus(SIGTERM, "signal: terminated"), 143},
      {common::Error::childStatus(0x7f | (SIGSTOP << 8), "stop signal: stopped"), -1},
  };
  for (const auto& c : cases) {
    auto status = exitCodeFromError(c.outcome);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, c.expected);
  }
  auto noStatus = exitCodeFromError(common::Error("fork/exec /x: no such file or directory"));
  ASSERT_FALSE(noStatus.ok());
  EXPECT_EQ(noStatus.error().message(),
            "Unable to determine subcommand exit status: fork/exec /x: no such file or directory");

  // A render tool that cannot start gives that error, not an exit status.
  Configuration config;
  config.pendrelBinary = "/nonexistent/pendrel";
  // Uses the default system launcher, so a real start is attempted and fails.
  auto started = runRenderCommand(config);
  ASSERT_FALSE(started.ok());
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(started.error().message().rfind("Unable to determine subcommand exit status: ", 0), 0u);
}

TEST(Logger, PrefixesEachMessageAndEndsItWithOneLineFeed) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  Logger logger(pipeEnds[1]);
  logger.print("plain");
  // A message that already ends in a line feed gets no second one; an inner line feed is kept and
  // gets no prefix.
  logger.print("ends with newline\n");
  logger.print("two\nlines");
  logger.printf("value {} and {}", 3, "text");
  // Once the logger is disabled, messages are dropped.
  logger.setEnabled(false);
  logger.print("dropped");
  ::close(pipeEnds[1]);
  std::string written;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  EXPECT_EQ(written,
            "[tavo-pendrel] plain\n"
            "[tavo-pendrel] ends with newline\n"
            "[tavo-pendrel] two\nlines\n"
            "[tavo-pendrel] value 3 and text\n");
}

}  // namespace
}  // namespace pendrel
