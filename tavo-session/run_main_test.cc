/*
 * Tests runMain with in-memory writers and a session runner that records what it was given instead
 * of starting a child. The cases cover how the command line becomes a Configuration, the defaults
 * and clamped durations, a failed run's log line and exit code, the -d files that copy both
 * streams only while runMain lasts, and exceptions turned into a logged failure with code -1. The
 * last test checks the lexical cleaning in outputFilePath.
 */
#include "tavo-session/run_main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <sstream>

#include "tests/support/scratch_directory.h"

namespace tavo_session {
namespace {

using namespace std::chrono_literals;

// What the runner saw; the stream pointers let a test tell the plain streams given to runMain
// apart from the tees it puts in their place under -d.
struct Captured {
  bool called = false;
  Configuration config;
  std::string program;
  std::vector<std::string> args;
  int stdinFd = -1;
  common::Writer* stdoutStream = nullptr;
  common::Writer* stderrStream = nullptr;
  bool debugEnabled = false;
};

// `captured` is held by reference, so it must outlive every call of the returned runner; `result`
// is copied into the lambda. The runner writes one line to each child stream so that a test can
// see where each stream ends up.
SessionRunnerFunc recordingRunner(Captured& captured, SessionResult result) {
  return [&captured, result](Logger&, Logger& debug, const Configuration& config,
                             const std::string& program, const std::vector<std::string>& args,
                             int stdinFd, common::Writer& out, common::Writer& err,
                             common::Writer&) {
    // debug.enabled() is read during the run, so it shows whether -v reached the debug logger
    // before the runner was called.
    captured = {true, config, program, args, stdinFd, &out, &err, debug.enabled()};
    (void)out.write("child out\n");
    (void)err.write("child err\n");
    return result;
  };
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The arguments after "prog" are handed to the program as they are, even "-y", which looks like an
// option. The grace time takes the "=" form and a negative value, and the frequency "0x3" is read
// as 3 seconds.
TEST(RunMain, BuildsTheConfigurationAndPassesTheProgram) {
  common::StringWriter out, err;
  SessionLogger logger(err, true), debug(err, false);
  Captured captured;
  const int code = runMain(
      logger, debug, "tavo-session",
      {"-i", "5", "-g=-2", "--f", "0x3", "-t", "2023-04-05T06:07:08.5", "-b", "a:1", "-b",
       "job-key:x", "-v", "-a", "1.2.3.4:5", "prog", "x", "-y"},
      42, out, err, recordingRunner(captured, {7, std::nullopt}));
  EXPECT_EQ(code, 7);
  ASSERT_TRUE(captured.called);
  const Configuration& config = captured.config;
  EXPECT_EQ(config.address, "1.2.3.4:5");
  EXPECT_EQ(config.idle, 5s);
  EXPECT_EQ(config.grace, -2s);
  EXPECT_EQ(config.frequency, 3s);
  ASSERT_TRUE(config.startTime.has_value());
  EXPECT_DOUBLE_EQ(config.startTime->unixSeconds(), 1680674828.5);
  EXPECT_TRUE(config.verbose);
  EXPECT_EQ(config.breadcrumbs.string(), "a:1, job-key:x");
  EXPECT_EQ(captured.program, "prog");
  EXPECT_EQ(captured.args, (std::vector<std::string>{"x", "-y"}));
  EXPECT_EQ(captured.stdinFd, 42);
  EXPECT_TRUE(captured.debugEnabled);
  // Without -d the run writes straight to the streams it was given.
  EXPECT_EQ(captured.stdoutStream, &out);
  EXPECT_EQ(captured.stderrStream, &err);
  EXPECT_EQ(out.text(), "child out\n");
  // Only the debug logger, turned on by -v, prints this after the run; the text before "]" is the
  // logger's own prefix, so only the end is compared.
  EXPECT_TRUE(err.text().ends_with("] Exit code: 7\n")) << err.text();
}

// 99999999999 seconds is about 1e20 nanoseconds, far past the roughly 9.2e18 a signed 64-bit count
// holds, so the parsed durations must clamp to max and min.
TEST(RunMain, DefaultsAndSaturatedDurations) {
  common::StringWriter out, err;
  SessionLogger logger(err, true), debug(err, false);
  Captured captured;
  EXPECT_EQ(runMain(logger, debug, "s", {"-i", "99999999999", "-g", "-99999999999", "prog"}, 0,
                    out, err, recordingRunner(captured, {0, std::nullopt})),
            0);
  ASSERT_TRUE(captured.called);
  EXPECT_EQ(captured.config.address, "127.0.0.1:9999");
  EXPECT_EQ(captured.config.frequency, 1s);
  EXPECT_FALSE(captured.config.startTime.has_value());
  EXPECT_FALSE(captured.config.verbose);
  EXPECT_TRUE(captured.config.breadcrumbs.empty());
  // Far beyond what nanoseconds hold: still "very long", never wrapped around.
  EXPECT_EQ(captured.config.idle, std::chrono::nanoseconds::max());
  EXPECT_EQ(captured.config.grace, std::chrono::nanoseconds::min());
  EXPECT_EQ(err.text(), "child err\n");  // without -v nothing is logged
}

// The runner's own error is logged with "Error: " in front, and its code comes back from runMain
// unchanged.
TEST(RunMain, RunErrorIsLoggedAndItsCodeReturned) {
  common::StringWriter out, err;
  SessionLogger logger(err, true), debug(err, false);
  Captured captured;
  const int code =
      runMain(logger, debug, "s", {"prog"}, 0, out, err,
              recordingRunner(captured, {-1, common::Error("Unable to listen to address x: boom")}));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(err.text().ends_with("] Error: Unable to listen to address x: boom\n")) << err.text();
}

// The "/." after the directory is cleaned away by outputFilePath, so the files must appear
// directly in `dir`.
TEST(RunMain, OutputFilesTeeTheStreamsOnlyWhileTheRunLasts) {
  const testsupport::ScratchDirectory scratch("run-main-test");
  const std::string& dir = scratch.path();
  common::StringWriter out, err;
  SessionLogger logger(err, true), debug(err, false);
  Captured captured;
  const int code = runMain(logger, debug, "s", {"-b", "content-id:9", "-d", dir + "/.", "prog"}, 0,
                           out, err, recordingRunner(captured, {3, std::nullopt}));
  EXPECT_EQ(code, 3);
  EXPECT_NE(captured.stdoutStream, &out);
  EXPECT_EQ(out.text(), "child out\n");
  EXPECT_EQ(readFile(dir + "/job.stdout"), "child out\n");
  // job.stderr must equal everything written to err, the breadcrumb line and the child's line
  // alike, since both went through the standard-error tee.
  EXPECT_EQ(readFile(dir + "/job.stderr"), err.text());
  EXPECT_TRUE(err.text().ends_with("] Content ID: 9\nchild err\n")) << err.text();
  // After runMain the loggers are back on the plain stream.
  logger.printf("after the run");
  EXPECT_TRUE(err.text().ends_with("] after the run\n"));
  // Once runMain returns the loggers write to err alone, so job.stderr must not contain the new
  // line.
  EXPECT_EQ(readFile(dir + "/job.stderr").find("after the run"), std::string::npos);
}

// A run that throws (the session run contains its own failures, so this is
// memory or a library around it) is one failed run like any other: its
// "Error: ..." line also reaches job.stderr, the files are closed and the
// loggers are back on the plain stream, and the code is -1.
TEST(RunMain, AnExceptionIsAFailedRunNotAnAbort) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* line;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); },
       "] Error: Unable to run the session: cannot allocate memory\n"},
      {"a library's error", [] { throw std::runtime_error("epoll: Too many open files"); },
       "] Error: Unable to run the session: epoll: Too many open files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and writers, so one case's files and text never reach the
    // next.
    const testsupport::ScratchDirectory scratch("run-main-test");
    const std::string& dir = scratch.path();
    common::StringWriter out, err;
    SessionLogger logger(err, true), debug(err, false);
    const int code = runMain(logger, debug, "s", {"-d", dir, "prog"}, 0, out, err,
                             [&c](Logger&, Logger&, const Configuration&, const std::string&,
                                  const std::vector<std::string>&, int, common::Writer&,
                                  common::Writer&, common::Writer&) -> SessionResult {
                               // c.raise always throws here; the return only gives the lambda its
                               // declared SessionResult type.
                               c.raise();
                               return {0, std::nullopt};
                             });
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(err.text().ends_with(c.line)) << err.text();
    // The "Error:" line from runMain's catch reaches job.stderr because `outputs` lives outside
    // the try and closes only after that line is logged.
    EXPECT_EQ(readFile(dir + "/job.stderr"), err.text());
    logger.printf("after the run");
    EXPECT_EQ(readFile(dir + "/job.stderr").find("after the run"), std::string::npos);
  }
}

// Leading ".." parts that cannot be resolved are kept: "../../a/../.." loses "a/.." and keeps
// three "..", while "/.." stays at the root.
TEST(OutputFilePath, JoinsAndCleansLexically) {
  struct Case {
    const char* directory;
    const char* want;
  } cases[] = {
      {"", "job.stdout"},
      {".", "job.stdout"},
      {"/tmp", "/tmp/job.stdout"},
      {"/tmp//a/./b/", "/tmp/a/b/job.stdout"},
      {"a/../b", "b/job.stdout"},
      {"../x", "../x/job.stdout"},
      {"/..", "/job.stdout"},
      {"a/..", "job.stdout"},
      {"../../a/../..", "../../../job.stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(outputFilePath(c.directory, "job.stdout"), c.want);
  }
}

}  // namespace
}  // namespace tavo_session
