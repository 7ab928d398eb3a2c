// Started with descriptor 0, 1 or 2 closed, a program holds the number with
// the null device: the child sees the null device there, the session's own
// descriptors (eventfd, pipes, job files) never take a standard number, and
// SIGTERM still stops the child. The child writes eight bytes into the
// descriptor it got on that number, which once switched signal handling
// off when the number had gone to an eventfd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "tests/support/process_output.h"
#include "tests/support/scratch_directory.h"

namespace process_boundary {
namespace {

using namespace std::chrono_literals;
using testsupport::maskStamps;

// Reports what it got on 0 to 2, writes eight bytes to descriptor N when
// asked, one line to each output, then announces itself and waits.
std::string childScript(const std::string& dir, int writeTo) {
  // Read through the shell's own entries before the report's redirection.
  std::string script = "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                       "\"$(readlink /proc/$$/fd/2)\" > " + dir + "/fds; ";
  if (writeTo >= 0) script += "printf 12345678 >&" + std::to_string(writeTo) + " 2>/dev/null; ";
  return script + "echo out; echo err >&2; touch " + dir + "/ready; exec sleep 30";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::string::size_type start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    found.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return found;
}

TEST(ClosedStandardDescriptor, SessionHoldsItWithTheNullDevice) {
  struct Case {
    int closed;
    bool files;        // with -d: job.stdout and job.stderr
    bool childGetsIt;  // the child inherits this number from the session
  };
  // Without -d the session's first descriptor of its own is an eventfd;
  // with -d it is job.stdout.
  const Case cases[] = {{0, false, true}, {0, true, true}, {1, true, false}, {2, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("descriptor " + std::to_string(c.closed) + " closed" + (c.files ? ", with -d" : ""));
    const testsupport::ScratchDirectory scratch("closed-descriptor");
    const std::string& dir = scratch.path();
    std::vector<std::string> argv = {TAVO_SESSION_BINARY, "-a", "127.0.0.1:0", "-g", "5"};
    if (c.files) argv.insert(argv.end(), {"-d", dir});
    argv.insert(argv.end(), {"/bin/sh", "-c", childScript(dir, c.childGetsIt ? c.closed : -1)});
    const Outcome run = runProgram({.argv = argv, .closedDescriptor = c.closed, .readyFile = dir + "/ready"});
    ASSERT_TRUE(run.ready) << run.err;
    // The session stopped the child (SIGINT ends sleep) well within the grace.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_LT(run.afterTerminate, 4s);
    // Exactly the child's lines, each once and on its own stream.
    if (c.closed != 1) {
      EXPECT_EQ(maskStamps(run.out), "<T> out\n");
    }
    if (c.closed != 2) {
      EXPECT_EQ(maskStamps(linesWithout(run.err, "[tavo-session]")), "<T> err\n");
      EXPECT_NE(run.err.find("] Terminated subprocess with signal: interrupt\n"), std::string::npos) << run.err;
    }
    if (c.files) {
      const std::string jobStderr = readFile(dir + "/job.stderr").value_or("");
      EXPECT_EQ(maskStamps(readFile(dir + "/job.stdout").value_or("")), "<T> out\n");
      EXPECT_EQ(maskStamps(linesWithout(jobStderr, "[tavo-session]")), "<T> err\n");
      EXPECT_NE(jobStderr.find("] Terminated subprocess with signal: interrupt\n"), std::string::npos) << jobStderr;
    }
    if (c.childGetsIt) {
      const auto fds = lines(readFile(dir + "/fds").value_or(""));
      ASSERT_EQ(fds.size(), 3u);
      EXPECT_EQ(fds[static_cast<std::size_t>(c.closed)], "/dev/null");
    }
  }
}

TEST(ClosedStandardDescriptor, LauncherHoldsItWithTheNullDevice) {
  struct Case {
    int closed;
    bool childStarts;
    int exitStatus;
    const char* out;  // nullptr: not collected (closed)
    const char* err;
  };
  const Case cases[] = {
      // Standard input reads as empty, which is no record.
      {0, false, 1, "", nullptr},
      // The child passes SIGTERM's default action on: 128 + 15.
      {1, true, 143, nullptr, "err\n"},
      {2, true, 143, "out\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("descriptor " + std::to_string(c.closed) + " closed");
    const testsupport::ScratchDirectory scratch("closed-descriptor");
    const std::string& dir = scratch.path();
    const std::string key = scratch.write("key", std::string(43, 'A') + "=\n", 0600);
    const std::string record = scratch.write("record.json", "{}");
    const Outcome run = runProgram({
        .argv = {VARLOCK_BINARY, "/bin/sh", "-c", childScript(dir, c.closed)},
        .environment = {"VARLOCK_KEY_FILE=" + key},
        .stdinPath = record,
        .closedDescriptor = c.closed,
        .readyFile = dir + "/ready",
    });
    EXPECT_EQ(run.ready, c.childStarts) << run.err;
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out);
    }
    if (c.err != nullptr) {
      EXPECT_EQ(run.err, c.err);
    }
    if (!c.childStarts) {
      EXPECT_NE(run.err.find(" Invalid input format: "), std::string::npos) << run.err;
      continue;
    }
    EXPECT_LT(run.afterTerminate, 4s);
    const auto fds = lines(readFile(dir + "/fds").value_or(""));
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[static_cast<std::size_t>(c.closed)], "/dev/null");
  }
}

// Without a null device to hold the number with, no program goes on: it
// says so (where its standard error is open) and ends as a failed run.
TEST(ClosedStandardDescriptor, WithoutNullDeviceNoProgramStarts) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare --mount";
  }
  struct Case {
    std::vector<std::string> program;
    int exitStatus;
    const char* errorLine;  // how the program's own log line ends
  };
  const std::string message =
      "Error: Unable to hold closed descriptor 0: open /dev/null: no such file or directory\n";
  const Case cases[] = {
      {{TAVO_SESSION_BINARY, "-a", "127.0.0.1:0", "/bin/true"}, 255, "[tavo-session] "},
      {{TAVO_PENDREL_BINARY, "-h"}, 1, "[tavo-pendrel] "},
      {{VARLOCK_BINARY, "/bin/true"}, 1, " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.front());
    // A private mount namespace whose /dev is empty.
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                     "mount -t tmpfs tmpfs /dev && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    const Outcome run = runProgram({.argv = argv, .closedDescriptor = 0});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string line = std::string(c.errorLine) + message;
    EXPECT_TRUE(run.err.ends_with(line)) << run.err;
  }
}

}  // namespace
}  // namespace process_boundary
