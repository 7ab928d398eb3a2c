// A caller may start a program with SIGCHLD ignored, and the ignoring is
// inherited through exec. A process that ignores SIGCHLD is never sent it,
// and the kernel reaps its children itself, so their exit status is gone
// before anyone can wait for it. Both supervising programs still pass on
// their child's status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "tests/support/scratch_directory.h"

namespace process_boundary {
namespace {

TEST(IgnoredSigchld, TheChildsStatusStillComesThrough) {
  const testsupport::ScratchDirectory scratch("ignored-sigchld");
  const std::string key = scratch.write("key", std::string(43, 'A') + "=\n", 0600);
  const std::string record = scratch.write("record.json", "{}");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"tavo-session", {TAVO_SESSION_BINARY, "-a", "127.0.0.1:0", "/bin/sh", "-c", "sleep 0.2; exit 3"}},
      {"varlock", {VARLOCK_BINARY, "/bin/sh", "-c", "sleep 0.2; exit 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = runProgram({.argv = c.argv,
                                    .environment = {"VARLOCK_KEY_FILE=" + key},
                                    .stdinPath = record,
                                    .sigchldIgnored = true});
    EXPECT_EQ(run.exitStatus, 3) << run.err;
  }
}

}  // namespace
}  // namespace process_boundary
